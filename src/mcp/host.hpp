#pragma once

// What the MCP tools need of the running server. The server implements it and hands it to
// create_mcp_server, so this folder never links against src/server/.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantoria::mcp {

using ordered_json = nlohmann::ordered_json;

struct StatusSnapshot {
  bool detector_loaded = false;
  bool ocr_loaded = false;
  double uptime_seconds = 0;  // now minus the state's start time
  std::int64_t request_count = 0;
  std::int64_t error_count = 0;
  ordered_json models = ordered_json::object();  // the configuration's models section, {} without one
  std::optional<ordered_json> health;            // the health monitor's check, when one runs
};

class McpHost {
 public:
  virtual ~McpHost() = default;
  // The recognition road with no enrichment, on the caller's thread: the ProcessImageResult
  // record (results, processing_sec, detector_sec, ocr_sec, ...). `region` absent: the reader
  // keeps its region. Throws with the text an agent should read (models not loaded, an image
  // that does not decode, a refused region).
  virtual ordered_json process_image(const std::string& image_bytes, const std::string& client_label,
                                     const std::optional<std::string>& region) = 0;
  virtual StatusSnapshot status() = 0;
  // The detection records' get_history with this limit, offset 0, newest first; nullopt when the
  // server has no database.
  virtual std::optional<ordered_json> history(std::int64_t limit) = 0;
};

}  // namespace vantoria::mcp
