#pragma once
// Records and operations routes: statistics, history, export, watchlist, alerts, enrichment status
// and backend, log, live events, worker pool, health check and configuration.
// Each handler is named in the route table (routes.cpp), which declares its parameters.

#include <vector>

#include "server/http.hpp"

namespace vantoria::server {

http::Response stats(http::Request& request);
http::Response stats_chart(http::Request& request);
http::Response history(http::Request& request);
http::Response history_search(http::Request& request);
http::Response history_export(http::Request& request);
http::Response history_detail(http::Request& request);
http::Response history_delete(http::Request& request);
http::Response history_batch_delete(http::Request& request);
http::Response watchlist_list(http::Request& request);
http::Response watchlist_add(http::Request& request);
http::Response watchlist_remove(http::Request& request);
http::Response alerts_list(http::Request& request);
http::Response alerts_count(http::Request& request);
http::Response alerts_mark_read(http::Request& request);
http::Response mmc_status(http::Request& request);
http::Response set_mmc_backend(http::Request& request);
http::Response logs(http::Request& request);
http::Response sse_events(http::Request& request);
http::Response get_threads(http::Request& request);
http::Response set_threads(http::Request& request);
http::Response health_check(http::Request& request);
http::Response get_config(http::Request& request);

// The served form of a stored detection: image links and `_sec` timings added in place.
void _enrich_image_urls(http::ordered_json& record);
// `watchlist_alerts` of every record, in place (nothing without a database).
void _enrich_watchlist_data(std::vector<http::ordered_json>& records);

}  // namespace vantoria::server
