// One JSON-RPC message as a client posts it to the MCP endpoint, in a fresh session, through
// the transport, the tool server and the dispatcher, over a scripted host (no server, no
// network).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "mcp/server.hpp"
#include "mcp/transport.hpp"

namespace {

using namespace vantoria::mcp;

struct ScriptedHost : McpHost {
  ordered_json process_image(const std::string& image_bytes, const std::string&,
                             const std::optional<std::string>& region) override {
    if (image_bytes.empty()) throw vantoria::ValueError("cannot decode image: no data");
    if (region && region->empty()) throw vantoria::ValueError("Unknown region: ''");
    return ordered_json::parse(R"({"detection_id": 7, "results": [
        {"ocr": "VT482KX", "ocr_conf": 87, "ltrb": [412, 300.25, 640.15, 360], "ltrb_conf": 93.456}],
        "processing_sec": 0.245, "detector_sec": 0.1, "ocr_sec": 3})");
  }
  StatusSnapshot status() override { return {.detector_loaded = true, .ocr_loaded = true, .uptime_seconds = 12.5}; }
  std::optional<ordered_json> history(std::int64_t limit) override {
    return ordered_json::array({ordered_json{{"id", limit}}});
  }
};

// The URL tool fetches from the network, which a fuzzer must never reach; the address check
// it starts with has a target of its own. The same parser as the transport's, so a message
// it would dispatch there is always seen here.
bool names_url_tool(const std::string& body) {
  const ordered_json m = ordered_json::parse(body, nullptr, false);
  if (!m.is_object() || !m.contains("params")) return false;
  const ordered_json& params = m["params"];
  return params.is_object() && params.contains("name") && params["name"] == "detect_plate_url";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (names_url_tool(body)) return -1;

  static const std::shared_ptr<const McpServer> server =
      create_mcp_server(std::make_shared<ScriptedHost>(), [](LogLevel, const std::string&) {});
  if (!server) return 0;
  StreamableHttpSessionManager manager(server);
  const Headers base = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  const HttpResponse opened = manager.handle_request(
      {"POST", base,
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"});
  const auto session = opened.header("Mcp-Session-Id");
  if (opened.status != 200 || !session) std::abort();

  Headers headers = base;
  headers.emplace_back("Mcp-Session-Id", *session);
  const HttpResponse r = manager.handle_request({"POST", headers, body});
  // Every answer is a status the transport gives, with a JSON-RPC body when it has one.
  if (r.status != 200 && r.status != 202 && r.status != 400 && r.status != 404) std::abort();
  if (!r.body.empty() && !ordered_json::accept(r.body)) std::abort();
  return 0;
}
