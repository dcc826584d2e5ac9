#pragma once
// Stored detection images and the health report.

#include "server/http.hpp"

namespace vantoria::server {

http::Response serve_image(http::Request& request);
http::Response health(http::Request& request);

// The HealthReport: 25 keys in order, then health_check when asked for and a monitor exists.
http::ordered_json _health(bool detailed);

}  // namespace vantoria::server
