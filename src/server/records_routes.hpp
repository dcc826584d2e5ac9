#pragma once
// Records routes: statistics, history and its export, watchlist and alerts.

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

std::vector<Route> records_routes(ServerContext& ctx);

// The served form of a stored detection: image links and `_sec` timings added in place.
void _enrich_image_urls(ServerContext& ctx, http::ordered_json& record);
// `watchlist_alerts` of every record, in place (nothing without a database).
void _enrich_watchlist_data(ServerContext& ctx, std::vector<http::ordered_json>& records);

}  // namespace vantoria::server
