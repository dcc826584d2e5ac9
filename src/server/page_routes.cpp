#include "server/page_routes.hpp"

// Stand-ins until these routes are built: 501 {"detail": "Not implemented"}.

namespace vantoria::server {

http::Response login_page(http::Request&) { return http::error(501, "Not implemented"); }
http::Response login(http::Request&) { return http::error(501, "Not implemented"); }
http::Response dashboard(http::Request&) { return http::error(501, "Not implemented"); }

}  // namespace vantoria::server
