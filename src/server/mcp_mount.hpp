#pragma once
// The MCP endpoint under "/mcp": mounted while the application is built, its session
// manager's run context entered at start-up and left at shut-down.

namespace vantoria::server {

class App;

// Mounts the endpoint with app.mount("/mcp", handler) when MCP support is available; logs
// and carries on without it on any failure.
void _mount_mcp(App& app);
void _mcp_startup();
void _mcp_shutdown();

}  // namespace vantoria::server
