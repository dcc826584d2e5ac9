#include "server/mcp_mount.hpp"

// Stand-in until the MCP endpoint is built: nothing is mounted, "/mcp" answers not found.

namespace vantoria::server {

void _mount_mcp(App&) {}
void _mcp_startup() {}
void _mcp_shutdown() {}

}  // namespace vantoria::server
