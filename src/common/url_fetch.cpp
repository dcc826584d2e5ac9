/*
 * Fetches the body of an http or https URL while refusing hosts that lie in internal address
 * ranges. A URL is parsed by libcurl, its host text is judged, a name is resolved, and every
 * resulting address must pass the same refusal test before a request is made. The request is then
 * pinned to those checked addresses, and the address connected to is compared with them once more,
 * so the order parse, check, resolve, check, perform matters. Refusals by host or address surface
 * as InternalUrlError, other failures handled here as FetchError.
 */
#include "common/url_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "common/http_client.hpp"

namespace vantoria::url_fetch {
namespace {

// An address range: `net` is in network byte order, with IPv4 using only the first four bytes, and
// `prefix` counts the leading bits that must match.
struct Block {
  bool v6;
  std::array<std::uint8_t, 16> net;
  int prefix;
};

constexpr Block v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  return {false, {a, b, c, d}, prefix};
}
// Takes the three leading 16-bit groups and splits each high byte first, so 0x2001, 0x0db8 becomes
// 20 01 0d b8; the other ten bytes stay zero. Prefixes up to 48 bits can be expressed this way.
constexpr Block v6(std::uint16_t first, std::uint16_t second, std::uint16_t third, int prefix) {
  return {
      true,
      {static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second >> 8),
       static_cast<std::uint8_t>(second), static_cast<std::uint8_t>(third >> 8), static_cast<std::uint8_t>(third)},
      prefix};
}

// Not globally reachable (IANA special-purpose registries), multicast, and reserved space.
// 100.64.0.0/10 is deliberately absent.
// clang-format off
constexpr Block kInternalBlocks[] = {
    v4(0, 0, 0, 0, 8),       v4(10, 0, 0, 0, 8),      v4(127, 0, 0, 0, 8),    v4(169, 254, 0, 0, 16),
    v4(172, 16, 0, 0, 12),   v4(192, 0, 0, 0, 24),    v4(192, 0, 2, 0, 24),   v4(192, 168, 0, 0, 16),
    v4(198, 18, 0, 0, 15),   v4(198, 51, 100, 0, 24), v4(203, 0, 113, 0, 24), v4(224, 0, 0, 0, 4),
    v4(240, 0, 0, 0, 4),
    // ::/8 holds ::, ::1, IPv4-mapped, IPv4-compatible and NAT64 addresses.
    v6(0x0000, 0, 0, 8),     v6(0x0100, 0, 0, 8),     v6(0x0200, 0, 0, 7),    v6(0x0400, 0, 0, 6),
    v6(0x0800, 0, 0, 5),     v6(0x1000, 0, 0, 4),     v6(0x2001, 0, 0, 23),   v6(0x2001, 0x0db8, 0, 32),
    v6(0x2002, 0, 0, 16),    v6(0x3fff, 0, 0, 20),    v6(0x4000, 0, 0, 3),    v6(0x6000, 0, 0, 3),
    v6(0x8000, 0, 0, 3),     v6(0xa000, 0, 0, 3),     v6(0xc000, 0, 0, 3),    v6(0xe000, 0, 0, 4),
    v6(0xf000, 0, 0, 5),     v6(0xf800, 0, 0, 6),     v6(0xfc00, 0, 0, 7),    v6(0xfe00, 0, 0, 9),
    v6(0xfe80, 0, 0, 10),    v6(0xfec0, 0, 0, 10),    v6(0xff00, 0, 0, 8),
};
// clang-format on

bool in_block(const IpAddress& a, const Block& b) {
  if (a.v6 != b.v6) return false;
  int bits = b.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.net[i] & mask)) return false;
  }
  return true;
}

// Host names refused by their text (the address forms are judged by their class instead).
constexpr const char* kBlockedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google.internal", "169.254.169.254"};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, no brackets, no zone id; empty when the URL has none
  std::string port;    // the scheme's default when the URL names none
};

// Copies one URL part out and frees libcurl's string. A part that is missing or cannot be
// converted gives an empty string, not an error.
std::string take(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  std::string text;
  if (curl_url_get(u, part, &out, flags) == CURLUE_OK && out) text = out;
  curl_free(out);
  return text;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The parser that fetches is the parser that judges, so the two never disagree on the host.
ParsedUrl parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw FetchError("out of memory");
  // Schemes libcurl does not support still parse here, which leaves fetch_url to reject them with
  // its own message.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    throw FetchError(std::string("Invalid URL: ") + curl_url_strerror(rc));
  ParsedUrl p;
  p.scheme = lower(take(u.get(), CURLUPART_SCHEME));
#ifdef CURLU_PUNYCODE
  // The ASCII form of an international name is what gets checked, resolved and pinned.
  p.host = take(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
#else
  p.host = take(u.get(), CURLUPART_HOST);
#endif
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.host = lower(p.host);
  // Filled in from the scheme when absent, for example 443 for https, because the pinning entry in
  // fetch_url needs a port.
  p.port = take(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

std::vector<IpAddress> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    throw FetchError(std::string("Could not resolve host: ") + gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

// The check on the text: an address host by the policy, a name by the blocked prefixes.
void check_host_text(const ParsedUrl& p, const std::function<bool(const IpAddress&)>& refuse) {
  // An address literal is decided by `refuse` alone and never reaches the name prefixes. Those
  // match at the start of the name, so localhost.localdomain is refused as well as localhost.
  if (auto address = IpAddress::parse(p.host)) {
    if (refuse(*address)) throw InternalUrlError();
    return;
  }
  for (const char* prefix : kBlockedPrefixes)
    if (p.host.rfind(prefix, 0) == 0) throw InternalUrlError();
}

std::string size_text(std::size_t bytes) {
  return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  // inet_aton may accept text that follows white space, so such input is turned away first.
  if (s.empty() || s.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  IpAddress a;
  in_addr v4addr{};
  if (inet_aton(s.c_str(), &v4addr) == 1) {
    std::memcpy(a.bytes.data(), &v4addr, 4);
    return a;
  }
  in6_addr v6addr{};
  if (inet_pton(AF_INET6, s.c_str(), &v6addr) == 1) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &v6addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

bool is_internal(const IpAddress& address) {
  return std::any_of(std::begin(kInternalBlocks), std::end(kInternalBlocks),
                     [&](const Block& b) { return in_block(address, b); });
}

// Looks only at the text and does no lookup; a name is resolved and its addresses judged only in
// fetch_url.
void reject_internal_url(const std::string& url) { check_host_text(parse_url(url), is_internal); }

std::string fetch_url(const std::string& url, const FetchOptions& options) {
  const auto refuse = options.refuse ? options.refuse : is_internal;
  const ParsedUrl p = parse_url(url);
  // Runs before the scheme test, so an ftp URL with an internal host reports InternalUrlError.
  check_host_text(p, refuse);
  if (p.scheme != "http" && p.scheme != "https")
    throw FetchError("Only http and https URLs can be fetched, not '" + p.scheme + "'");
  if (p.host.empty()) throw FetchError("The URL names no host");

  std::vector<IpAddress> checked;
  const std::optional<IpAddress> literal = IpAddress::parse(p.host);
  if (literal) {
    checked.push_back(*literal);
  } else {
    checked = options.resolve ? options.resolve(p.host) : system_resolve(p.host);
    if (checked.empty()) throw FetchError("Could not resolve host: no address");
  }
  // Any internal address refuses the name: a name that also points inside could be answered
  // from there on the next lookup.
  if (std::any_of(checked.begin(), checked.end(), refuse)) throw InternalUrlError();

  http::Request request;
  request.url = url;
  request.https_only = false;
  // Through a proxy the connection would go to the proxy's address, and the proxy would look up
  // the name itself, bypassing the address checks below.
  request.proxy_from_environment = false;
  request.connect_timeout = options.timeout;
  request.read_timeout = options.timeout;
  request.total_timeout = options.timeout;
  request.max_redirects = 1;
  // A redirect target would not have been through the checks above.
  request.on_redirect = [](const std::string&, std::string& reason) {
    reason = "Redirects are not followed";
    return false;
  };
  if (!literal) {
    // Builds libcurl's host:port:address,[address] form, IPv6 in brackets, so the transfer uses
    // the addresses just checked instead of a second lookup.
    std::string entry = p.host + ":" + p.port + ":";
    for (std::size_t i = 0; i < checked.size(); ++i)
      entry += (i ? "," : "") + (checked[i].v6 ? "[" + checked[i].text() + "]" : checked[i].text());
    request.resolve.push_back(entry);
  }
  // Compares parsed addresses, so spelling does not matter; text that does not parse is refused.
  request.allow_address = [&](const std::string& address) {
    auto a = IpAddress::parse(address);
    return a && std::find(checked.begin(), checked.end(), *a) != checked.end();
  };
  std::string body;
  request.on_body = [&](std::string_view piece) {
    // Tested before appending, so `body` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, a piece of 2 fits and one of 3 throws.
    if (body.size() + piece.size() > options.max_body_bytes)
      throw FetchError("The image at the URL is larger than " + size_text(options.max_body_bytes));
    body.append(piece);
    return true;
  };
  try {
    http::perform(request);
  } catch (const http::HttpError& e) {
    // Gives callers the same exception whether the address was refused before or during the
    // connection.
    if (e.kind() == http::HttpError::Kind::AddressRefused) throw InternalUrlError();
    throw FetchError(e.what());
  }
  return body;
}

}  // namespace vantoria::url_fetch
