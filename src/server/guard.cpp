/*
 * Decides from the Host, Origin, proxy and credential headers whether a request may go further.
 * admit() puts the headers in a map under lower-case names, checks the host, then the origin, lets
 * a preflight from an allowed origin out early, and last settles authentication through
 * _has_token(). The order shows in the answers: a wrong host or origin gets 403 even with a valid
 * token, and only a request that passes both can get 401. What the guard compares against is set
 * in the constructor; admit() keeps nothing between requests.
 */
#include "server/guard.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace {

// 21 ASCII characters put before the token when the session value is hashed.
constexpr std::string_view kSessionPrefix = "vantoria-anpr-session";
// The session value is a hash over this prefix and the token, so a changed prefix makes every
// session cookie a client still holds stop matching.
static_assert(kSessionPrefix.size() == 21);

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The result is a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool is_loopback_name(std::string_view h) {
  return std::find(kLoopbackNames.begin(), kLoopbackNames.end(), h) != kLoopbackNames.end();
}

bool is_public_path(std::string_view p) {
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), p) != kPublicPaths.end();
}

// The null result lets callers tell an absent header from an empty one. Names must be given in
// lower case, as header_map() stores them.
const std::string* find(const HeaderMap& h, const char* name) {
  const auto it = h.find(name);
  return it == h.end() ? nullptr : &it->second;
}

}  // namespace

std::string normalise_origin(std::string_view o) {
  while (!o.empty() && o.back() == '/') o.remove_suffix(1);
  return ascii_lower(o);
}

bool _is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(trim(host));
  return is_loopback_name(h) || h.starts_with("127.");
}

// "[::1]:8000" gives "::1" and "localhost:8000" gives "localhost". A port is cut only when there
// is exactly one colon, so a bare "::1" stays whole; a bracket that is never closed leaves the
// text as it is.
std::string _host_only(std::string_view value) {
  std::string h = ascii_lower(trim(value));  // not const: the last return moves it
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  if (std::count(h.begin(), h.end(), ':') == 1) return h.substr(0, h.find(':'));
  return h;
}

bool _same(std::string_view a, std::string_view b) { return files::constant_time_equal(a, b); }

std::string _session_value(std::string_view token) {
  files::Sha256 sha;
  sha.update(kSessionPrefix);
  sha.update(token);
  return sha.hex_digest();
}

// For "a=1; b=2" and the name "b", the first round drops "a=1;" and the second trims " b=2" and
// returns "2". Only the first "=" splits, so a value may itself contain "=".
std::string _cookie(std::string_view header, std::string_view name) {
  while (true) {
    const auto semi = header.find(';');
    const auto piece = trim(header.substr(0, semi));
    const auto eq = piece.find('=');
    const auto key = piece.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return {};
    header.remove_prefix(semi + 1);
  }
}

bool _is_authed(const http::Request& request) { return request.authed; }

HeaderMap header_map(const std::vector<http::Header>& headers) {
  HeaderMap map;
  for (const auto& h : headers) map[ascii_lower(h.name)] = h.value;
  return map;
}

AccessGuard::AccessGuard(const std::string& bind_host, const std::string& token,
                         const std::vector<std::string>& allowed_origins)
    : loopback_(_is_loopback_host(bind_host)), token_(token), session_(token.empty() ? "" : _session_value(token)) {
  // Stored in the same form admit() gives the incoming origin, since the set lookup is an exact
  // match.
  for (const auto& o : allowed_origins) allowed_.insert(normalise_origin(o));
}

AccessGuard::Outcome AccessGuard::admit(http::Request& request, std::optional<http::Response>& refusal) const {
  const HeaderMap headers = header_map(request.headers);
  const std::string* host_header = find(headers, "host");
  const std::string host = host_header != nullptr ? *host_header : "";
  const std::string* origin = find(headers, "origin");
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;

  // A server bound to loopback needs no token for direct requests, so it answers only to Host
  // values that name loopback.
  if (loopback_ && !is_loopback_name(_host_only(host))) {
    refusal = _deny(403, "Host not allowed");
    return Outcome::Refused;
  }
  if (origin != nullptr) {
    const std::string o = normalise_origin(*origin);
    // The port stays in, so a page served from another port of the same host counts as another
    // origin and must be in the allowed list.
    const std::string own = ascii_lower(host);
    if (o != "http://" + own && o != "https://" + own && !allowed_.contains(o)) {
      refusal = _deny(403, "Cross-origin request refused");
      return Outcome::Refused;
    }
    // Browsers send preflights without credentials, so asking for a token here would block every
    // allowed origin. request.authed is left untouched on this path.
    if (method == "OPTIONS" && allowed_.contains(o) && headers.contains("access-control-request-method")) {
      return Outcome::Preflight;
    }
  }
  // A proxy on this machine makes every outside request come from loopback; a request that
  // says it was forwarded proves itself like one from outside.
  const bool forwarded =
      headers.contains("x-forwarded-for") || headers.contains("forwarded") || headers.contains("x-real-ip");
  const bool authed = (loopback_ && !forwarded) || _has_token(headers, method);
  request.authed = authed;
  // Public paths pass without a token, but request.authed stays false for them, so later code can
  // still tell the difference.
  if (!authed && !is_public_path(request.path)) {
    refusal = _deny(401, "API token required. Run on the server: vt-anpr server token");
    return Outcome::Refused;
  }
  return Outcome::Pass;
}

bool AccessGuard::_has_token(const HeaderMap& headers, const std::string& method) const {
  // Without this check, an empty configured token would equal the empty text that stands for a
  // missing token header below.
  if (token_.empty()) return false;
  if (const auto* a = find(headers, "authorization"); a != nullptr && ascii_lower(*a).starts_with("bearer ")) {
    // Only the scheme is matched without regard to case; the token is cut from the original text
    // after the 7 characters of "bearer ". A wrong token here does not end the search: the other
    // header and the cookie are still tried.
    if (_same(trim(std::string_view(*a).substr(7)), token_)) return true;
  }
  if (const auto* t = find(headers, "x-vt-anpr-token"); _same(t != nullptr ? *t : "", token_)) return true;
  const auto* cookie_header = find(headers, "cookie");
  const std::string s = _cookie(cookie_header != nullptr ? *cookie_header : "", kSessionCookie);
  if (!s.empty() && _same(s, session_)) {
    // Browsers attach cookies by themselves, so a cookie alone is enough only for these reading
    // methods. Others, such as POST, must also carry the marker header, which a plain cross-site
    // form cannot set.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    const auto* marker = find(headers, "x-vt-anpr");
    return marker != nullptr && *marker == "1";
  }
  return false;
}

http::Response AccessGuard::_deny(int status, const std::string& message) {
  http::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json::dumps(ordered_json{{"detail", message}});
  return r;
}

}  // namespace vantoria::server
