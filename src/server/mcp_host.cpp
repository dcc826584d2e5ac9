#include "server/mcp_host.hpp"

#include "records/database.hpp"
#include "server/process_image.hpp"
#include "server/state.hpp"

namespace vantoria::server {
namespace {

class ServerHost final : public mcp::McpHost {
 public:
  explicit ServerHost(ServerContext& ctx) : ctx_(ctx) {}

  // No enrichment: agents get the plates only. On the shared pool, as the HTTP routes: a
  // connection thread decoding for itself would escape the bound on images decoded at once.
  ordered_json process_image(const std::string& image_bytes, const std::string& client_label,
                             const std::optional<std::string>& region) override {
    return submit_process_image(ctx_, image_bytes, client_label, region, 0).get();
  }

  mcp::StatusSnapshot status() override {
    mcp::StatusSnapshot s;
    s.detector_loaded = ctx_.state.detector.load() != nullptr;
    s.ocr_loaded = ctx_.state.ocr.load() != nullptr;
    s.uptime_seconds = wall_clock_seconds() - ctx_.state.start_time;
    s.request_count = ctx_.state.request_count.load();
    s.error_count = ctx_.state.error_count.load();
    const ordered_json config = ctx_.state.config.get();
    if (config.contains("models") && config["models"].is_object()) s.models = config["models"];
    // The monitor is looked up at each call: it exists only once the server has started.
    if (auto monitor = ctx_.health_monitor.load()) s.health = monitor->check();
    return s;
  }

  std::optional<ordered_json> history(std::int64_t limit) override {
    const auto db = ctx_.state.db.load();
    if (db == nullptr) return std::nullopt;
    ordered_json rows = ordered_json::array();
    for (auto& row : db->get_history({.limit = limit, .offset = 0})) rows.push_back(std::move(row));
    return rows;
  }

 private:
  ServerContext& ctx_;
};

}  // namespace

std::shared_ptr<mcp::McpHost> make_mcp_host(ServerContext& ctx) { return std::make_shared<ServerHost>(ctx); }

}  // namespace vantoria::server
