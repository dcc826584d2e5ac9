/*
 * Puts the MCP endpoint into the HTTP route table and ties its sessions to the server's start-up
 * and shut-down. mcp_routes builds the MCP server and a session manager, and gives that one
 * manager to both the route handler and ctx. _mcp_startup wraps the same manager in a run context,
 * which _mcp_shutdown later leaves. The calls therefore belong in the order routes, start-up,
 * shut-down; a step that finds nothing stored by the one before it does nothing.
 */
#include "server/mcp_mount.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "mcp/server.hpp"
#include "mcp/transport.hpp"
#include "server/mcp_host.hpp"
#include "server/state.hpp"

namespace vantoria::server {
namespace {

// ctx stores this through its McpSessionManager base; _mcp_startup casts it back to reach the
// transport.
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
    // The content type has its own field in http::Response, so it is taken out here instead of
    // being added to the header list as well.
    if (name == "Content-Type") {
      r.content_type = std::move(value);
    } else {
      r.headers.push_back({std::move(name), std::move(value)});
    }
  }
  return r;
}

}  // namespace

std::vector<Route> mcp_routes(ServerContext& ctx) {
  try {
    if (!mcp::MCP_AVAILABLE) return {};
    std::shared_ptr<const mcp::McpServer> server = mcp::create_mcp_server(make_mcp_host(ctx));
    if (server == nullptr) return {};
    auto manager = std::make_shared<SessionManager>(std::move(server));
    ctx.mcp_session_mgr.store(manager);
    // One prefix serves "/mcp" and everything below it, "/mcp/" included: no redirect.
    Route mount;
    mount.method = "*";
    mount.path = "/mcp";
    mount.name = "mcp";
    // The handler holds its own reference, so the manager lives as long as the route does,
    // whatever happens to the one in ctx.
    mount.handler = [manager](http::Request& request) { return forward(manager->transport, request); };
    mount.hidden = true;
    mount.mount = true;
    ctx.add_log("MCP endpoint mounted at /mcp/", "info");
    return {std::move(mount)};
  } catch (const std::exception& e) {
    ctx.add_log(std::string("MCP mount skipped: ") + e.what(), "warning");
    return {};
  }
}

void _mcp_startup(ServerContext& ctx) {
  auto manager = std::dynamic_pointer_cast<SessionManager>(ctx.mcp_session_mgr.load());
  // Null when mcp_routes returned no mount; without a manager there are no sessions to run.
  if (manager == nullptr) return;
  ctx.mcp_ctx.store(std::make_shared<RunContext>(std::move(manager)));
}

void _mcp_shutdown(ServerContext& ctx) {
  if (auto run = std::dynamic_pointer_cast<RunContext>(ctx.mcp_ctx.load())) run->leave();
}

}  // namespace vantoria::server
