#pragma once
// Recognition and region routes: the shared reader's regions, single-image and batch recognition.
// Each handler is named in the route table (routes.cpp), which declares its parameters.

#include <string>

#include "server/http.hpp"

namespace vantoria::server {

http::Response regions(http::Request& request);
http::Response get_region(http::Request& request);
http::Response set_region(http::Request& request);
http::Response anpr_file(http::Request& request);
http::Response anpr_base64(http::Request& request);
http::Response anpr_binary(http::Request& request);
http::Response anpr_url(http::Request& request);
http::Response anpr_batch(http::Request& request);
http::Response anpr_mmc_file(http::Request& request);
http::Response anpr_mmc_base64(http::Request& request);
http::Response anpr_mmc_binary(http::Request& request);
http::Response anpr_mmc_url(http::Request& request);
http::Response anpr_mmc_batch(http::Request& request);

// Refuses (HttpError 400) a URL whose host is an internal address or a blocked name, before
// anything is looked up; a malformed URL throws url_fetch::FetchError.
void _reject_internal_url(const std::string& url);

}  // namespace vantoria::server
