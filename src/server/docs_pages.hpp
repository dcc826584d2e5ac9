#pragma once
// The API's description: /openapi.json and the /docs and /redoc pages with their scripts,
// served from the bundles installed with the program (no outside address).

#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

inline constexpr const char* kAppTitle = "Vantoria ANPR Server";
inline constexpr const char* kAppDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";

// GET /openapi.json (the given document), the two pages and their scripts; all hidden.
std::vector<Route> docs_routes(const ordered_json& openapi);

}  // namespace vantoria::server
