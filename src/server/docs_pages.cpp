/*
 * Builds the routes for the OpenAPI document, two HTML viewer pages and the bundles those pages
 * load. The document is turned into text once, when docs_routes() runs; the pages are put together
 * on each request; the bundles go through asset(), which reads a file on first use and then
 * answers from a cache shared by all callers. The paths inside the HTML, the paths in
 * docs_routes() and the names in asset_types() must agree, or a page loads without its script or
 * style.
 */
#include "server/docs_pages.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#ifndef VT_WEB_BUILD_DIR
#define VT_WEB_BUILD_DIR ""
#endif

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

// Files taken from the npm packages swagger-ui-dist and redoc by the set-up script.
const std::map<std::string, std::string>& asset_types() {
  static const std::map<std::string, std::string> kTypes = {
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"redoc.standalone.js", "text/javascript; charset=utf-8"},
  };
  return kTypes;
}

// Installed beside the program (<prefix>/share/vantoria_anpr/web), else the build tree's copy.
std::vector<fs::path> asset_dirs() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Two levels are dropped from the program's path: /opt/app/bin/server gives
  // /opt/app/share/vantoria_anpr/web. If the link cannot be read, this directory is left out and
  // the search goes on without it.
  if (!ec) dirs.push_back(exe.parent_path().parent_path() / "share" / "vantoria_anpr" / "web");
  if (*VT_WEB_BUILD_DIR != '\0') dirs.emplace_back(VT_WEB_BUILD_DIR);
  return dirs;
}

// The first directory holding the file wins, and its bytes are kept until the process ends, so a
// file replaced on disk shows only after a restart. A miss is not cached, so the next request
// searches again. The lock is held during the read, so simultaneous first requests read the file
// once.
std::optional<std::string> load_asset(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mutex);
  if (const auto it = cache.find(name); it != cache.end()) return it->second;
  for (const auto& dir : asset_dirs()) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) continue;
    std::ostringstream data;
    data << in.rdbuf();
    return cache[name] = data.str();
  }
  return std::nullopt;
}

std::string swagger_page() {
  // The null validatorUrl keeps Swagger UI from sending the document to an outside validator.
  return std::string(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") +
         kAppTitle + R"( - Swagger UI</title>
<link type="text/css" rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script>
SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  layout: "BaseLayout",
  deepLinking: true,
  showExtensions: true,
  showCommonExtensions: true,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis]
});
</script>
</body>
</html>
)";
}

std::string redoc_page() {
  return std::string(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") +
         kAppTitle + R"( - ReDoc</title>
<style>body { margin: 0; padding: 0; }</style>
</head>
<body>
<redoc spec-url="/openapi.json"></redoc>
<script src="/redoc/redoc.standalone.js"></script>
</body>
</html>
)";
}

http::Response asset(const std::string& name) {
  const auto data = load_asset(name);
  if (!data) throw http::HttpError(404, "Not Found");
  http::Response r;
  // at() throws for a name that is not in the table, so a new bundle needs an entry there as well
  // as a route.
  r.content_type = asset_types().at(name);
  r.body = *data;
  return r;
}

// Takes a plain function pointer, so the lambdas passed in by docs_routes() cannot capture
// anything.
Route page(std::string path, http::Response (*make)()) {
  Route r;
  r.method = "GET";
  r.path = std::move(path);
  r.hidden = true;
  r.handler = [make](http::Request&) { return make(); };
  return r;
}

}  // namespace

std::vector<Route> docs_routes(const ordered_json& openapi_document) {
  std::vector<Route> routes;
  const std::string document = http::json(openapi_document).body;
  Route openapi;
  openapi.method = "GET";
  openapi.path = "/openapi.json";
  openapi.name = "openapi";
  openapi.hidden = true;
  // The handler holds its own copy of the text; later changes to openapi_document do not reach it.
  openapi.handler = [document](http::Request&) {
    http::Response r;
    r.content_type = "application/json";
    r.body = document;
    return r;
  };
  routes.push_back(std::move(openapi));
  routes.push_back(page("/docs", [] { return http::text(200, swagger_page(), "text/html; charset=utf-8"); }));
  routes.push_back(page("/redoc", [] { return http::text(200, redoc_page(), "text/html; charset=utf-8"); }));
  routes.push_back(page("/docs/swagger-ui.css", [] { return asset("swagger-ui.css"); }));
  routes.push_back(page("/docs/swagger-ui-bundle.js", [] { return asset("swagger-ui-bundle.js"); }));
  routes.push_back(page("/redoc/redoc.standalone.js", [] { return asset("redoc.standalone.js"); }));
  return routes;
}

}  // namespace vantoria::server
