#pragma once
// The MCP endpoint under "/mcp": a mount row of the route table, its session manager's run
// context entered at start-up and left at shut-down.

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

// The mount row of "/mcp" and everything below it when MCP support is available; none (logged)
// on any failure. The session manager goes to ctx.
std::vector<Route> mcp_routes(ServerContext& ctx);
void _mcp_startup(ServerContext& ctx);
void _mcp_shutdown(ServerContext& ctx);

}  // namespace vantoria::server
