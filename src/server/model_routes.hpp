#pragma once
// Model change and credential reload routes.

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

// PUT /api/models, POST /api/credentials/reload.
std::vector<Route> model_routes(ServerContext& ctx);

}  // namespace vantoria::server
