#pragma once
// The web application: create_app builds it from the configuration (worker pool, API token,
// layers, routes); startup() and shutdown() are its start-up and shut-down steps. It owns the
// server's context and hands it to every route group, the lifecycle and the health monitor.
//
// Layers as a request meets them: the access guard (may refuse at once), pretty JSON,
// cross-origin handling, then the routes and the "/mcp" mount.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/server_settings.hpp"
#include "server/docs_pages.hpp"
#include "server/guard.hpp"
#include "server/http.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

namespace vantoria::server {

class App : public http::Application {
 public:
  explicit App(config::ServerConfig config);
  explicit App(ordered_json config);
  ~App() override;

  // Start-up: folders, database, models, health monitor, MCP. Throws when a step other than
  // model loading fails.
  void startup();
  // "Server ready on HOST:PORT (...)": for the caller to log once the port is listening.
  void announce_ready() const;
  // Shut-down, in reverse; ends with "Server shutting down".
  void shutdown();

  // Appends a route after the table's (tests).
  void add_route(Route route);

  ServerContext& context() noexcept { return *ctx_; }
  const AppSettings& settings() const noexcept { return ctx_->settings; }
  void set_started_by(std::string value);
  void set_config_file(std::filesystem::path file);
  const std::vector<Route>& routes() const noexcept { return routes_; }
  // The paths of the mount rows, in order.
  std::vector<std::string> mount_prefixes() const {
    std::vector<std::string> prefixes;
    for (const auto& route : routes_) {
      if (route.mount) prefixes.push_back(route.path);
    }
    return prefixes;
  }
  const ordered_json& openapi() const noexcept { return openapi_; }

  std::optional<http::Response> on_headers(http::Request& request, std::size_t& body_limit) override;
  http::Response on_request(http::Request& request) override;
  http::Response too_large(const http::Request& request) override;

 private:
  struct Match;
  Match find(const http::Request& request) const;
  // The inner layers on the way out: cross-origin headers, then pretty JSON.
  void finish(const http::Request& request, http::Response& response) const;

  std::shared_ptr<ServerContext> ctx_;
  config::ServerConfig config_;  // as built; routes change the tree in ctx_'s state, never this
  std::unique_ptr<AccessGuard> guard_;
  std::vector<Route> routes_;
  ordered_json openapi_;
};

// Builds the application (the configuration from load_config when none is given). Throws
// when the configuration lacks its server section, holds a worker count, host or health value
// that cannot be read, or the worker pool or token cannot be made.
std::unique_ptr<App> create_app(std::optional<ordered_json> config = std::nullopt);
std::unique_ptr<App> create_app(config::ServerConfig config);

}  // namespace vantoria::server
