#pragma once
// The one road from an encoded image to a recognition answer: engines and region fixed for the
// call, one decode, the pipeline, the detection row and its image files, the counters, one result
// line, the watchlist alerts and the enrichment metadata.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

class ServerContext;

inline constexpr const char* kModelsNotLoaded = "Models not loaded";
inline constexpr const char* kQuotaWarning =
    "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
inline constexpr const char* kClientWarning =
    "MMC client not initialized (credentials issue). Results returned without MMC.";

// Recognises the encoded image with ctx's engines and stores it in ctx's records, and answers the
// ProcessImageResult. Throws http::HttpError 503 while the models are not loaded; every other
// failure passes to the caller as thrown.
ordered_json process_image(ServerContext& ctx, std::string_view image_bytes, const std::string& client_ip = "unknown",
                           const std::optional<std::string>& region = std::nullopt, int use_mmc = 0);

// Queues process_image on ctx's worker pool as it is now. Every door (the HTTP routes, batches,
// URLs, MCP) goes through here, so the pool's size bounds how many images are decoded at once.
// Throws RuntimeError once the pool is shut down.
std::future<ordered_json> submit_process_image(ServerContext& ctx, std::string image, std::string client_ip,
                                               std::optional<std::string> region, int use_mmc);

// The shared reader, switched (under the context's reader lock) to region when one is given and
// differs from its current region; null while no reader is loaded.
std::shared_ptr<recognition::vt_anpr_ocr_v17_base> _get_ocr_for_region(ServerContext& ctx,
                                                                       const std::optional<std::string>& region);

// Puts the alert LiveEvent of hit on every live-event queue of ctx.
void _fire_watchlist_alert(ServerContext& ctx, const ordered_json& hit, std::optional<std::int64_t> detection_id);

// The engines of one call, taken once at its start: a reload meanwhile neither frees nor mixes
// them. The reader's region is fixed for the call.
struct RoadEngines {
  std::shared_ptr<recognition::DetectorRole> detector;
  std::shared_ptr<recognition::ReaderRole> reader;
};

// The road after the engines and the region are fixed; process_image's body. Its stages, in
// order: decode, start the image files, choose the enrichment, recognise, save the crops,
// store, count and log, alert, answer.
ordered_json process_image_with(ServerContext& ctx, const RoadEngines& engines, std::string_view image_bytes,
                                const std::string& client_ip, int use_mmc);

}  // namespace vantoria::server
