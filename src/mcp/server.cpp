/*
 * Publishes the tool catalogue and turns each tool call into an answer. McpServer builds its
 * catalogue once at construction; call_tool_handler logs the call, runs _dispatch_tool and wraps
 * either the record or the exception's text as one text item. The schemas only advertise
 * arguments, and the checks themselves are made in dispatch.cpp. The handlers take no lock, so
 * concurrent calls depend on the host and the log sink to cope with them.
 */
#include "mcp/server.hpp"

#include <cstdio>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "mcp/dispatch.hpp"

namespace vantoria::mcp {
namespace {

ordered_json property(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

ordered_json tool(const char* name, const char* description, ordered_json properties, const char* required = nullptr) {
  ordered_json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // JSON Schema wants a list here, even for one name. Without a required argument the key is left
  // out.
  if (required) schema["required"] = ordered_json::array({required});
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

ordered_json text_item(std::string text) {
  return ordered_json::array({ordered_json{{"type", "text"}, {"text", std::move(text)}}});
}

std::string error_text(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->python_str();
  return e.what();
}

}  // namespace

void log_to_stderr(LogLevel level, const std::string& message) {
  // Indexed by the enum's value, so the names must keep the order of LogLevel.
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  if (level == LogLevel::Debug) return;
  std::string line = std::string(kNames[static_cast<int>(level)]) + ":" + kLoggerName + ":";
  // A tool name comes from the client: control characters are escaped so it cannot forge lines.
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) {
      // A newline, 0x0a, comes out as the four characters \x0a. Bytes from 0x80 up pass unchanged,
      // so UTF-8 text stays readable.
      static constexpr char kHex[] = "0123456789abcdef";
      line += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  // One write per line, so lines of concurrent calls do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ordered_json build_tools() {
  // Both detection tools copy this property, so its default must be set before the list is built.
  ordered_json region = property("string", "Region hint: euplus, na, korea, china, japan, univ");
  region["default"] = "univ";
  ordered_json limit = property("integer", "Maximum number of results (default 20)");
  limit["default"] = 20;
  // The names must match the strings compared in _dispatch_tool; a tool listed here without a
  // branch there answers "Unknown tool".
  return ordered_json::array({
      tool("detect_plate",
           "Detect license plates in an image. Provide the image as a base64-encoded string. Returns plate text, "
           "confidence, and bounding box for each detection.",
           {{"image_base64", property("string", "Base64-encoded image data (JPEG or PNG)")}, {"region", region}},
           "image_base64"),
      tool("detect_plate_url",
           "Detect license plates from an image URL. The server will download the image and run detection.",
           {{"image_url", property("string", "URL of the image to process")}, {"region", region}}, "image_url"),
      tool("list_regions", "List all supported regions and country aliases for ANPR recognition.",
           ordered_json::object()),
      tool("server_status", "Get the current ANPR server status including model info, uptime, and health.",
           ordered_json::object()),
      tool("get_history", "Get recent ANPR detection history.", {{"limit", limit}}),
  });
}

// An empty sink is replaced by standard error, because calling an empty std::function throws.
McpServer::McpServer(std::shared_ptr<McpHost> host, LogSink log)
    : host_(std::move(host)), log_(log ? std::move(log) : LogSink(log_to_stderr)), tools_(build_tools()) {}

// The reference is to a member and is valid only while the server lives.
const ordered_json& McpServer::list_tools_handler() const {
  log_(LogLevel::Debug, "MCP: Tool list requested");
  return tools_;
}

ToolAnswer McpServer::call_tool_handler(const std::string& name, const ordered_json& arguments) const {
  log_(LogLevel::Info, "MCP: Tool call: " + console::clipped(name));
  try {
    // Serialising happens inside the try too, so a record that cannot be written as JSON also
    // becomes an error answer.
    return {text_item(json::dumps(_dispatch_tool(*host_, name, arguments))), false};
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    log_(LogLevel::Error, "MCP tool error: " + console::clipped(text));
    // The client gets the full text; only the log line above is clipped.
    return {text_item(json::dumps(ordered_json{{"error", text}})), true};
  }
}

std::unique_ptr<McpServer> create_mcp_server(std::shared_ptr<McpHost> host, LogSink log) {
  if constexpr (!MCP_AVAILABLE) return nullptr;
  return std::make_unique<McpServer>(std::move(host), std::move(log));
}

}  // namespace vantoria::mcp
