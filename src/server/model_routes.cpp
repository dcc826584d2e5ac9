#include "server/model_routes.hpp"

// Stand-ins until these routes are built: 501 {"detail": "Not implemented"}.

namespace vantoria::server {

http::Response change_models(http::Request&) { return http::error(501, "Not implemented"); }
http::Response reload_credentials(http::Request&) { return http::error(501, "Not implemented"); }

}  // namespace vantoria::server
