#pragma once
// Sign-in and dashboard pages.
// Each handler is named in the route table (routes.cpp), which declares its parameters.

#include <filesystem>
#include <string>

#include "server/http.hpp"

namespace vantoria::server {

http::Response login_page(http::Request& request);
http::Response login(http::Request& request);
http::Response dashboard(http::Request& request);

// The folder the dashboard template is looked up under: the installed data folder
// (<prefix>/share/vantoria_anpr beside the running program), else the source tree's src/.
std::filesystem::path page_module_dir();
// The template under `module_dir` (server/templates, then templates), read now; the fallback
// fragment when neither exists.
std::string dashboard_html(const std::filesystem::path& module_dir);

}  // namespace vantoria::server
