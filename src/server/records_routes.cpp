#include "server/records_routes.hpp"

// Stand-ins until these routes are built: 501 {"detail": "Not implemented"}.

namespace vantoria::server {

http::Response stats(http::Request&) { return http::error(501, "Not implemented"); }
http::Response stats_chart(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history_search(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history_export(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history_detail(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history_delete(http::Request&) { return http::error(501, "Not implemented"); }
http::Response history_batch_delete(http::Request&) { return http::error(501, "Not implemented"); }
http::Response watchlist_list(http::Request&) { return http::error(501, "Not implemented"); }
http::Response watchlist_add(http::Request&) { return http::error(501, "Not implemented"); }
http::Response watchlist_remove(http::Request&) { return http::error(501, "Not implemented"); }
http::Response alerts_list(http::Request&) { return http::error(501, "Not implemented"); }
http::Response alerts_count(http::Request&) { return http::error(501, "Not implemented"); }
http::Response alerts_mark_read(http::Request&) { return http::error(501, "Not implemented"); }
http::Response mmc_status(http::Request&) { return http::error(501, "Not implemented"); }
http::Response set_mmc_backend(http::Request&) { return http::error(501, "Not implemented"); }
http::Response logs(http::Request&) { return http::error(501, "Not implemented"); }
http::Response sse_events(http::Request&) { return http::error(501, "Not implemented"); }
http::Response get_threads(http::Request&) { return http::error(501, "Not implemented"); }
http::Response set_threads(http::Request&) { return http::error(501, "Not implemented"); }
http::Response health_check(http::Request&) { return http::error(501, "Not implemented"); }
http::Response get_config(http::Request&) { return http::error(501, "Not implemented"); }

}  // namespace vantoria::server
