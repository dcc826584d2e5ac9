#pragma once

// The one HTTP(S) client of the project (libcurl). Certificates and host names are always
// verified against the system's roots plus an optional extra bundle; redirects are followed
// here, one by one, so a hook can refuse each; time-outs apply to connecting and to each
// wait for data, not to the whole transfer. Addresses never appear in error messages.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("Not Found"); empty when none was sent
  Headers headers;     // of the final response, names as sent
  std::string url;     // the address that answered (after redirects); never log it

  // First header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Refuse any address (first or redirected) whose scheme is not https.
  bool https_only = true;
  // Redirects followed at most; beyond that the request fails (kind TooManyRedirects).
  int max_redirects = 10;
  // Asked before each redirect with the new absolute address; return false to refuse it
  // (the request fails with kind RedirectRefused and the reason the hook set, if any).
  std::function<bool(const std::string& new_url, std::string& reason)> on_redirect;
  // Headers not sent on after a redirect to another scheme, host or port.
  std::vector<std::string> credential_headers{"Authorization", "Proxy-Authorization", "Cookie"};
  // false: a large body is sent at once, without the "Expect: 100-continue" round trip.
  bool expect_continue = true;

  std::chrono::seconds connect_timeout{60};
  // Fails when no byte arrives for this long (connect, TLS, headers or body).
  std::chrono::seconds read_timeout{60};
  std::optional<std::chrono::seconds> total_timeout;

  // Addresses given in advance, in curl's "host:port:address[,address]" form: that host and
  // port is not looked up again, so what the caller checked is what gets connected.
  std::vector<std::string> resolve;
  // Asked with the numeric address of every connection before it is opened; false refuses it
  // (the request fails with kind AddressRefused).
  std::function<bool(const std::string& address)> allow_address;
  // false: never use a proxy, whatever http_proxy, https_proxy or ALL_PROXY say.
  bool proxy_from_environment = true;

  // Extra PEM root certificates added to the system's; nullopt reads VANTORIA_ANPR_CA_BUNDLE.
  // A bundle that cannot be loaded is ignored.
  std::optional<std::string> extra_ca_bundle;

  // A final status outside 200-299 fails the request (kind Status, "HTTP Error <code>") before
  // on_open is called.
  bool fail_on_error_status = true;
  // Called once when the final response's headers are complete, before any body piece.
  std::function<void(const Response&)> on_open;
  // Body in pieces of body_piece_size bytes (the last may be shorter); 0 passes data as it
  // arrives. Return false to stop the transfer: perform then returns normally with stopped set.
  std::function<bool(std::string_view piece)> on_body;
  std::size_t body_piece_size = 0;
};

struct Result {
  Response response;
  bool stopped = false;  // on_body asked to stop
  std::string body;      // the body when no on_body was given
};

// A RuntimeError to everything above the client (Python sees RuntimeError, as before); callers
// that turn transport failures into their own texts catch it by its kind.
class HttpError : public RuntimeError {
 public:
  // ConnectTimeout: no connection within connect_timeout (nothing was sent); Timeout: the peer
  // went silent afterwards, or the total time-out ran out.
  enum class Kind {
    Setup,
    Resolve,
    Connect,
    ConnectTimeout,
    Tls,
    Timeout,
    Status,
    RedirectRefused,
    TooManyRedirects,
    Protocol,
    PartialBody,
    Read,
    Callback,
    AddressRefused
  };
  HttpError(Kind kind, const std::string& message, long status = 0)
      : RuntimeError(message), kind_(kind), status_(status) {}
  Kind kind() const noexcept { return kind_; }
  long status() const noexcept { return status_; }  // for kind Status

 private:
  Kind kind_;
  long status_;
};

// Runs the request on the caller's thread. Throws HttpError; an exception thrown by a hook
// or callback stops the transfer and is rethrown unchanged.
Result perform(const Request& request);

// VANTORIA_ANPR_CA_BUNDLE, read at each call (empty when unset).
std::string extra_ca_bundle_from_environment();

}  // namespace vantoria::http
