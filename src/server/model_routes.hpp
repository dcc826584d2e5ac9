#pragma once
// Model change and credential reload routes.
// Each handler is named in the route table (routes.cpp), which declares its parameters.

#include "server/http.hpp"

namespace vantoria::server {

http::Response change_models(http::Request& request);
http::Response reload_credentials(http::Request& request);

}  // namespace vantoria::server
