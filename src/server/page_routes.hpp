#pragma once
// Sign-in and dashboard pages.
// Each handler is named in the route table (routes.cpp), which declares its parameters.

#include "server/http.hpp"

namespace vantoria::server {

http::Response login_page(http::Request& request);
http::Response login(http::Request& request);
http::Response dashboard(http::Request& request);

}  // namespace vantoria::server
