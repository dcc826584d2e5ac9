#pragma once
// The running server as the MCP tools see it: the recognition road, the state's counters, the
// health monitor and the detection records.

#include <memory>

#include "mcp/host.hpp"

namespace vantoria::server {
class ServerContext;
}

namespace vantoria::server {

// The host reads ctx at each call: the context must outlive it.
std::shared_ptr<mcp::McpHost> make_mcp_host(ServerContext& ctx);

}  // namespace vantoria::server
