#pragma once
// Operations routes: enrichment status and backend, the log view and live events, the worker
// pool, the health check and the configuration view.

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

std::vector<Route> operations_routes(ServerContext& ctx);

}  // namespace vantoria::server
