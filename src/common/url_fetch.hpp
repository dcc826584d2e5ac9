#pragma once

// The one fetcher of images at addresses a client sends (the URL recognition routes and the MCP
// URL tool). A client must not make the server reach itself or the networks behind it, so:
// http and https only; the host judged as the address the resolver would read it as (127.1,
// 2130706433, 0x7f.0.0.1, [::ffff:127.0.0.1], fe80::1%eth0 all count as the addresses they
// name); a name resolved and refused when any of its addresses is internal; the connection
// pinned to the addresses checked; no redirects; no proxy from the environment; 30 s for the
// whole fetch; a body cap.
//
//   try {
//     std::string bytes = url_fetch::fetch_url(url);
//   } catch (const url_fetch::InternalUrlError&) {   // answer 400 with e.what()
//   } catch (const url_fetch::FetchError& e) {       // a failed recognition with e.what()
//   }

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::url_fetch {

inline constexpr const char* kInternalUrlMessage = "URLs pointing to private/internal networks are not allowed";
// The largest request body the server takes; a fetched image gets no more.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
inline constexpr std::chrono::seconds kFetchTimeout{30};

// The address is internal, or the URL names an internal host. Its text is kInternalUrlMessage.
class InternalUrlError : public ValueError {
 public:
  InternalUrlError() : ValueError(kInternalUrlMessage) {}
};

// Anything else that kept the image from arriving: a malformed URL, another scheme, a name that
// does not resolve, a refused connection, a status outside 2xx (redirects included), a time-out,
// a body over the cap.
class FetchError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4

  // Any form the system resolver reads as an address: inet_aton's IPv4 forms (dotted, fewer
  // parts, decimal, hex, octal), IPv6 text, with or without brackets, a zone id ignored.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;  // inet_ntop form
  bool operator==(const IpAddress&) const = default;
};

// Loopback, private, link-local, multicast, unspecified or reserved: any block the IANA
// special-purpose registries mark as not globally reachable, the IETF-reserved IPv6 space and
// every IPv4-mapped IPv6 address. 100.64.0.0/10 (shared address space) is not internal.
bool is_internal(const IpAddress& address);

// The check on the URL's text alone, before anything is looked up: an address host that is
// internal, or a name beginning "localhost", "0.0.0.0", "metadata.google.internal" or
// "169.254.169.254", throws InternalUrlError. A URL that cannot be parsed throws FetchError;
// one without a host passes (its fetch fails later).
void reject_internal_url(const std::string& url);

struct FetchOptions {
  // Addresses of a host name; the default asks the system resolver (getaddrinfo). Throws
  // FetchError when the name does not resolve. Address hosts never reach it.
  std::function<std::vector<IpAddress>(const std::string& host)> resolve;
  // Whether an address may not be fetched from; the default is is_internal.
  std::function<bool(const IpAddress&)> refuse;
  std::chrono::seconds timeout = kFetchTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// reject_internal_url's check (address hosts judged by options.refuse), then the scheme, the
// resolution and its check, then one GET pinned to the checked addresses. Returns the body.
// Throws InternalUrlError or FetchError.
std::string fetch_url(const std::string& url, const FetchOptions& options = {});

}  // namespace vantoria::url_fetch
