#include "server/recognition_routes.hpp"

// Stand-ins until these routes are built: 501 {"detail": "Not implemented"}.

namespace vantoria::server {

http::Response regions(http::Request&) { return http::error(501, "Not implemented"); }
http::Response get_region(http::Request&) { return http::error(501, "Not implemented"); }
http::Response set_region(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_file(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_base64(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_binary(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_url(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_batch(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_mmc_file(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_mmc_base64(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_mmc_binary(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_mmc_url(http::Request&) { return http::error(501, "Not implemented"); }
http::Response anpr_mmc_batch(http::Request&) { return http::error(501, "Not implemented"); }

}  // namespace vantoria::server
