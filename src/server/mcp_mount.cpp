#include "server/mcp_mount.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "mcp/server.hpp"
#include "mcp/transport.hpp"
#include "server/app.hpp"
#include "server/mcp_host.hpp"
#include "server/state.hpp"

namespace vantoria::server {
namespace {

class SessionManager final : public McpSessionManager {
 public:
  explicit SessionManager(std::shared_ptr<const mcp::McpServer> server) : transport(std::move(server)) {}
  mcp::StreamableHttpSessionManager transport;
};

// Leaving the run context ends every session; the endpoint itself stays mounted.
class RunContext final : public McpRunContext {
 public:
  explicit RunContext(std::shared_ptr<SessionManager> manager) : manager_(std::move(manager)) {}
  void leave() { manager_->transport.close(); }

 private:
  std::shared_ptr<SessionManager> manager_;
};

http::Response forward(mcp::StreamableHttpSessionManager& transport, const http::Request& request) {
  mcp::HttpRequest in{.method = request.method, .headers = {}, .body = request.body};
  in.headers.reserve(request.headers.size());
  for (const auto& h : request.headers) in.headers.emplace_back(h.name, h.value);

  mcp::HttpResponse out = transport.handle_request(in);
  http::Response r;
  r.status = out.status;
  r.body = std::move(out.body);
  for (auto& [name, value] : out.headers) {
    if (name == "Content-Type") {
      r.content_type = std::move(value);
    } else {
      r.headers.push_back({std::move(name), std::move(value)});
    }
  }
  return r;
}

}  // namespace

void _mount_mcp(App& app) {
  try {
    if (!mcp::MCP_AVAILABLE) return;
    std::shared_ptr<const mcp::McpServer> server = mcp::create_mcp_server(make_mcp_host());
    if (server == nullptr) return;
    auto manager = std::make_shared<SessionManager>(std::move(server));
    _mcp_session_mgr.store(manager);
    // One prefix serves "/mcp" and everything below it, "/mcp/" included: no redirect.
    app.mount("/mcp", [manager](http::Request& request) { return forward(manager->transport, request); });
    add_log("MCP endpoint mounted at /mcp/", "info");
  } catch (const std::exception& e) {
    add_log(std::string("MCP mount skipped: ") + e.what(), "warning");
  }
}

void _mcp_startup() {
  auto manager = std::dynamic_pointer_cast<SessionManager>(_mcp_session_mgr.load());
  if (manager == nullptr) return;
  _mcp_ctx.store(std::make_shared<RunContext>(std::move(manager)));
}

void _mcp_shutdown() {
  if (auto ctx = std::dynamic_pointer_cast<RunContext>(_mcp_ctx.load())) ctx->leave();
}

}  // namespace vantoria::server
