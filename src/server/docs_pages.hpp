#pragma once
// The API's description: /openapi.json and the /docs and /redoc pages with their scripts,
// served from the bundles installed with the program (no outside address).

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

class App;

std::vector<Route> docs_routes(const App& app);

}  // namespace vantoria::server
