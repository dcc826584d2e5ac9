#pragma once
// Sign-in and dashboard pages.

#include <filesystem>
#include <string>
#include <vector>

#include "server/routes.hpp"

namespace vantoria::server {

// GET /login, POST /api/login, GET /.
std::vector<Route> page_routes(ServerContext& ctx);

// The folder the dashboard template is looked up under: the installed data folder
// (<prefix>/share/vantoria_anpr beside the running program), else the source tree's src/.
std::filesystem::path page_module_dir();
// The template under `module_dir` (server/templates, then templates), read now; the fallback
// fragment when neither exists.
std::string dashboard_html(const std::filesystem::path& module_dir);

}  // namespace vantoria::server
