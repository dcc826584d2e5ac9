#pragma once
// Stored detection images and the health report.

#include <string_view>
#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

// Only the names result image files get: <id>_full.jpg, <id>_thumb.jpg, <id>_crop_<n>.jpg.
bool is_image_name(std::string_view name);

// GET /api/images/{filename}, GET /api/health.
std::vector<Route> health_routes(ServerContext& ctx);

// The HealthReport: 25 keys in order, then health_check when asked for and a monitor exists.
http::ordered_json _health(ServerContext& ctx, bool detailed);

}  // namespace vantoria::server
