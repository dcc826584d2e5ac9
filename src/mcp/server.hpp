#pragma once

// The MCP tool server "vantoria-anpr": five tools over the running server (McpHost). Answers are
// one text item holding Python-style one-line JSON; a failing tool answers {"error": "..."}
// with isError set, never a protocol error.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/host.hpp"

namespace vantoria::mcp {

#include "mcp/available.hpp"  // generated: VT_MCP_AVAILABLE from the build option VT_WITH_MCP

// false in a build without MCP: create_mcp_server gives nothing and the server mounts nothing.
inline constexpr bool MCP_AVAILABLE = VT_MCP_AVAILABLE != 0;

inline constexpr const char* kServerName = "vantoria-anpr";
inline constexpr const char* kLoggerName = "vantoria_anpr.vantoria_anpr_server_mcp";

// The host's standard logging under kLoggerName (not the server's event log).
enum class LogLevel { Debug, Info, Warning, Error };
using LogSink = std::function<void(LogLevel level, const std::string& message)>;
// "INFO:vantoria_anpr.vantoria_anpr_server_mcp:<message>" on standard error, info and above.
void log_to_stderr(LogLevel level, const std::string& message);

struct ToolAnswer {
  ordered_json content;  // [{"type": "text", "text": ...}]
  bool is_error = false;
};

class McpServer {
 public:
  explicit McpServer(std::shared_ptr<McpHost> host, LogSink log = log_to_stderr);

  const std::string& name() const { return name_; }
  // TOOLS, the same list on every call.
  const ordered_json& list_tools_handler() const;
  // Never throws for a failing tool: the failure is the answer.
  ToolAnswer call_tool_handler(const std::string& name, const ordered_json& arguments) const;

 private:
  std::string name_ = kServerName;
  std::shared_ptr<McpHost> host_;
  LogSink log_;
  ordered_json tools_;
};

// The five tool definitions in catalogue order.
ordered_json build_tools();

// nullptr when MCP_AVAILABLE is false.
std::unique_ptr<McpServer> create_mcp_server(std::shared_ptr<McpHost> host, LogSink log = log_to_stderr);

}  // namespace vantoria::mcp
