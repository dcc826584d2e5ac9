#pragma once

// The streamable-HTTP transport of MCP (JSON-RPC 2.0, one message per POST, replies as one
// application/json object) with its sessions, as a plain function over our own request and
// response: the HTTP layer copies method, headers and body in and the answer out. Nothing is
// sent unasked, so GET is 405. Origin and Host checks stay with the server's guard.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/server.hpp"

namespace vantoria::mcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "POST", "GET", "DELETE", ...
  Headers headers;     // names in any case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // the first, case-less
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// Newest first; an initialize naming another revision gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

struct SessionLimits {
  std::chrono::seconds idle{30 * 60};  // a session unused this long is gone
  std::size_t max_sessions = 64;
  // At max_sessions, an initialize may end the least recently used session only when it has been
  // unused this long; otherwise the newcomer is refused (503). A caller opening sessions in a
  // loop must not end the sessions other callers are using.
  std::chrono::seconds evictable{5 * 60};
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

class StreamableHttpSessionManager {
 public:
  explicit StreamableHttpSessionManager(std::shared_ptr<const McpServer> server, SessionLimits limits = {});

  // Any number of threads at once; a tool call runs on its caller's thread and holds no lock.
  HttpResponse handle_request(const HttpRequest& request);
  // Ends every session (shut-down); later requests for them get 404.
  void close();
  std::size_t session_count() const;

 private:
  struct Session {
    std::string protocol_version;
    std::chrono::steady_clock::time_point last_used;
  };

  HttpResponse post(const HttpRequest& request);
  HttpResponse remove(const HttpRequest& request);
  // Nothing when the table is full of sessions in use.
  std::optional<std::string> open_session(const std::string& protocol_version);

  std::shared_ptr<const McpServer> server_;
  SessionLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

}  // namespace vantoria::mcp
