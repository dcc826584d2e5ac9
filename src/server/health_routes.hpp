#pragma once
// Stored detection images and the health report.

#include <string_view>

#include "server/http.hpp"

namespace vantoria::server {

// Only the names result image files get: <id>_full.jpg, <id>_thumb.jpg, <id>_crop_<n>.jpg.
bool is_image_name(std::string_view name);

http::Response serve_image(http::Request& request);
http::Response health(http::Request& request);

// The HealthReport: 25 keys in order, then health_check when asked for and a monitor exists.
http::ordered_json _health(bool detailed);

}  // namespace vantoria::server
