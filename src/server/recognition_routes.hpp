#pragma once
// Recognition and region routes: the shared reader's regions, single-image and batch recognition.

#include <string>
#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

// GET /api/regions, GET and PUT /api/region.
std::vector<Route> region_routes(ServerContext& ctx);
// The recognition doors under /api/anpr: file, base64, binary, URL and batch, each with and
// without enrichment.
std::vector<Route> recognition_routes(ServerContext& ctx);

// Refuses (HttpError 400) a URL whose host is an internal address or a blocked name, before
// anything is looked up; a malformed URL throws url_fetch::FetchError.
void _reject_internal_url(const std::string& url);

}  // namespace vantoria::server
