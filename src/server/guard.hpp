#pragma once
// The access guard: the outermost layer, which admits or refuses every request before any
// other layer or route sees it, and its helpers.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http.hpp"

namespace vantoria::server {

// Trimmed and lower-cased, one of the loopback names or beginning "127.".
bool _is_loopback_host(std::string_view host);
// The host of a Host value: lower-cased, without IPv6 brackets and without a port.
std::string _host_only(std::string_view value);
// Equal texts, compared in constant time.
bool _same(std::string_view a, std::string_view b);
// 64 lower-case hex digits: SHA-256 of the fixed session prefix followed by the token.
std::string _session_value(std::string_view token);
// The value of the first cookie with exactly that name, else "".
std::string _cookie(std::string_view header, std::string_view name);
// An origin as the guard and the cross-origin layer compare it: trailing "/" removed, lower case.
std::string normalise_origin(std::string_view origin);
// Whether the guard marked the request authenticated.
bool _is_authed(const http::Request& request);

// Header names lower-cased; the last of a repeated header wins.
using HeaderMap = std::unordered_map<std::string, std::string>;
HeaderMap header_map(const std::vector<http::Header>& headers);

class AccessGuard {
 public:
  AccessGuard(const std::string& bind_host, const std::string& token, const std::vector<std::string>& allowed_origins);

  enum class Outcome { Pass, Preflight, Refused };
  // Decides for one request: writes request.authed (not for a preflight let through) and
  // returns the refusal, if any, in `refusal`.
  Outcome admit(http::Request& request, std::optional<http::Response>& refusal) const;

  bool _has_token(const HeaderMap& headers, const std::string& method) const;
  // {"detail": message} as the standard encoder writes it (ASCII, ": "), with exactly the
  // content type and length headers: never indented, no cross-origin headers.
  static http::Response _deny(int status, const std::string& message);

  bool loopback() const noexcept { return loopback_; }

 private:
  bool loopback_;
  std::string token_;
  std::string session_;
  std::set<std::string> allowed_;
};

}  // namespace vantoria::server
