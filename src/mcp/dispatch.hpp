#pragma once

// One tool call inside the running server, and the short recognition summary agents receive.

#include <string>

#include "mcp/host.hpp"

namespace vantoria::mcp {

// The tool's result record; throws on every failure (its text becomes the answer's "error").
ordered_json _dispatch_tool(McpHost& host, const std::string& name, const ordered_json& arguments);

// ProcessImageResult -> MCPDetectionSummary.
ordered_json _format_detection(const ordered_json& result);

}  // namespace vantoria::mcp
