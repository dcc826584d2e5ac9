/*
 * Builds the server from its configuration, starts and stops its services, and takes each HTTP
 * request from its headers to its response. The constructor fills the shared context, the access
 * guard and the route list; startup then opens the database, loads the models and starts the
 * monitor. on_headers applies the guard, answers cross-origin preflights and settles unknown paths
 * and methods, and on_request validates and runs the handler. finish adds the common headers to
 * what handlers and the routing errors return.
 */
#include "server/app.hpp"

#include <cstdlib>
#include <filesystem>

#include <opencv2/core/utility.hpp>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/api_token.hpp"
#include "config/paths.hpp"
#include "config/server_settings.hpp"
#include "records/database.hpp"
#include "records/database_error.hpp"
#include "server/docs_pages.hpp"
#include "server/health_monitor.hpp"
#include "server/lifecycle.hpp"
#include "server/mcp_mount.hpp"
#include "server/pretty_json.hpp"
#include "server/result_images.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

// Must name the same methods as kMethods in on_headers, which decides whether a preflight passes.
constexpr const char* kCorsMethods = "GET, POST, PUT, DELETE, OPTIONS";
// Any request header, without repeating what the request asked for. Browsers never let the
// wildcard cover Authorization, so that one is named.
constexpr const char* kCorsHeaders = "*, Authorization";

}  // namespace

// The pointers lead into routes_ and are valid only while that list is not changed. A handler
// without a route means a mount matched.
struct App::Match {
  const Handler* handler = nullptr;
  const Route* route = nullptr;
  std::vector<std::string> values;
  std::string allow;  // methods of routes on this path, when none matched the method
};

App::App(config::ServerConfig config) : ctx_(std::make_shared<ServerContext>()), config_(std::move(config)) {
  ServerContext& ctx = *ctx_;
  AppSettings& settings = ctx.settings;
  ctx.state.config.set(config_.tree);
  settings.threads = config_.server.threads.get();
  ctx.executor.store(std::make_shared<WorkerPool>(settings.threads));
  // The worker pool already spreads recognitions over the CPUs. OpenCV's own pool on top (TBB
  // here) only adds threads that spin on sched_yield between the image passes it is handed.
  cv::setNumThreads(0);

  // A health value that cannot be read refuses the application now, not at start-up.
  config_.health.interval.get();
  config_.health.max_failures.get();

  settings.cors_origins = config_.server.cors_origins;
  settings.bind_host = config_.server.host.get();
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* started_by = std::getenv("VANTORIA_ANPR_STARTED_BY");
  settings.started_by = started_by != nullptr ? started_by : "unknown";
  settings.data_home = config::get_anpr_home();

  ctx.state.api_token.set(config::ensure_api_token());
  // The guard is built from the host, token and origins, so all three have to be settled above.
  guard_ = std::make_unique<AccessGuard>(settings.bind_host, ctx.state.api_token.get(), settings.cors_origins);
  if (!_is_loopback_host(settings.bind_host)) {
    ctx.add_log("Bound beyond this machine: requests need the API token (vt-anpr server token)", "warning");
  }

  // The document is made before the documentation pages join the list, so it does not describe
  // them, and they in turn need the finished document.
  routes_ = route_table(ctx);
  openapi_ = openapi_document(routes_, kAppTitle, kAppDescription, _pkg_version);
  for (auto& r : docs_routes(openapi_)) routes_.push_back(std::move(r));
}

App::App(ordered_json config) : App(config::ServerConfig::from_tree(std::move(config))) {}

App::~App() = default;

void App::set_started_by(std::string value) { ctx_->settings.started_by = std::move(value); }

void App::set_config_file(std::filesystem::path file) { ctx_->settings.config_file = std::move(file); }

// Call this before requests are served: find reads the list without a lock, and growing it can
// invalidate the pointers in a Match. The route is not added to the OpenAPI document, and an
// earlier route with the same path and method wins.
void App::add_route(Route route) { routes_.push_back(std::move(route)); }

void App::startup() {
  ServerContext& ctx = *ctx_;
  const fs::path config_dir = ctx.config_dir();
  fs::create_directories(config_dir);
  // create_directory makes just the last level, so its parent has to exist already.
  fs::create_directory(config_dir / "logs");
  // Writers killed mid-save (this server, a command, the Python module) leave their temporary files.
  for (const auto& dir : {ctx.settings.data_home, config_dir, config_dir / "results" / "images"}) {
    files::remove_orphaned_temp_files(dir);
  }
  auto db = std::make_shared<records::ANPRDatabase>(config_.database.get());
  const fs::path results = config_dir / "results";
  fs::create_directory(results);
  // Runs before the database and the results directory are stored in the shared state, so nothing
  // that reads them from there can use them during the clean-up.
  remove_orphaned_images(results / "images", *db);
  ctx.state.db.store(std::move(db));
  ctx.state.results_dir.store(std::make_shared<const fs::path>(results));

  init_models(ctx, ctx.state.config.get());

  if (config_.health.enabled) {
    if (auto monitor = make_health_monitor(ctx_, config_.health)) {
      // Stored before it starts, so that shutdown can find and stop it.
      ctx.health_monitor.store(monitor);
      monitor->start();
    }
  }
  _mcp_startup(ctx);
}

void App::announce_ready() const {
  ctx_->add_log("Server ready on " + config_.server.host.get() + ":" + std::to_string(config_.server.port.get()) +
                    " (threads=" + std::to_string(ctx_->settings.threads) + ", backend=" + config_.backend_shown + ")",
                "success");
}

void App::shutdown() {
  ServerContext& ctx = *ctx_;
  begin_mmc_shutdown();  // lifecycle: an engine still starting gives up first
  _mcp_shutdown(ctx);
  // Null when health checks are off or no monitor was made.
  if (auto monitor = ctx.health_monitor.load()) monitor->stop();
  if (auto pool = ctx.executor.load()) pool->shutdown(false);
  _release_mmc(ctx);
  ctx.add_log("Server shutting down", "info");
}

// Mounts are tried first, wherever they stand in the list, and take any method. After them the
// first route that fits both path and method wins. When only the path fits, allow lists the
// methods that would have worked.
App::Match App::find(const http::Request& request) const {
  Match m;
  for (const auto& route : routes_) {
    // The added slash keeps a mount at "/m" from taking "/mx" while it still takes "/m/x".
    if (route.mount && (request.path == route.path || request.path.starts_with(route.path + "/"))) {
      m.handler = &route.handler;
      return m;
    }
  }
  // A GET route answers HEAD too.
  const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (route.mount) continue;
    std::vector<std::string> values;
    if (!match_path(route.path, request.path, &values)) continue;
    if (route.method == method) {
      m.route = &route;
      m.handler = &route.handler;
      m.values = std::move(values);
      return m;
    }
    // Several routes can share a path and method, so duplicates are dropped. A PUT to a path with
    // GET and DELETE routes ends with "GET, DELETE".
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
  }
  for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

// An empty result lets the request go on to on_request. The guard comes first, so a refused
// request does not learn whether its path exists.
std::optional<http::Response> App::on_headers(http::Request& request, std::size_t& body_limit) {
  (void)body_limit;  // every route takes up to the server's limit
  std::optional<http::Response> refusal;
  const auto outcome = guard_->admit(request, refusal);
  if (outcome == AccessGuard::Outcome::Refused) return refusal;

  const auto origin = request.find_header("origin");
  // An OPTIONS request without the access-control-request-method header is no preflight and is
  // routed like any other.
  if (origin && request.method == "OPTIONS" && request.find_header("access-control-request-method")) {
    // The cross-origin layer answers preflights itself.
    const std::string o = normalise_origin(*origin);
    const std::string wanted = request.header("access-control-request-method");
    std::vector<std::string> failures;
    const std::string* allowed_origin = nullptr;
    for (const auto& a : ctx_->settings.cors_origins) {
      // Both sides are normalised, so different spellings of one origin can match. The pointer
      // serves only as a found mark; the answer carries the request's own normalised origin.
      if (normalise_origin(a) == o) allowed_origin = &a;
    }
    if (allowed_origin == nullptr) failures.push_back("origin");
    static const std::vector<std::string> kMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    if (std::find(kMethods.begin(), kMethods.end(), wanted) == kMethods.end()) {
      failures.push_back("method");
    }
    http::Response r;
    r.content_type = "text/plain; charset=utf-8";
    r.headers = {{"vary", "Origin"},
                 {"access-control-allow-methods", kCorsMethods},
                 {"access-control-max-age", "600"},
                 {"access-control-allow-headers", kCorsHeaders}};
    // Sent even when the method is refused. The preflight answer does not pass through finish,
    // which would add this header a second time.
    if (allowed_origin != nullptr) r.headers.insert(r.headers.begin(), {"access-control-allow-origin", o});
    if (failures.empty()) {
      r.status = 200;
      r.body = "OK";
    } else {
      r.status = 400;
      // There are at most two failures, origin before method, as in "Disallowed CORS origin,
      // method".
      r.body = "Disallowed CORS " + failures[0] + (failures.size() > 1 ? ", " + failures[1] : "");
    }
    return r;
  }

  Match m = find(request);
  if (m.handler == nullptr) {
    // An empty allow means that no route has this path, hence 404; otherwise the path exists under
    // other methods, hence 405.
    http::Response r = m.allow.empty() ? http::error(404, "Not Found") : http::error(405, "Method Not Allowed");
    if (!m.allow.empty()) r.headers.push_back({"allow", m.allow});
    finish(request, r);
    return r;
  }
  // Handed over here because on_request looks the route up again but does not pass on the values
  // it finds.
  request.path_values = std::move(m.values);
  return std::nullopt;
}

// A rejected request and both kinds of caught error still go through finish, so they carry the
// same headers as a success. Any other exception leaves this method without a response.
http::Response App::on_request(http::Request& request) {
  const Match m = find(request);
  if (m.handler == nullptr) return http::error(404, "Not Found");  // settled in on_headers
  http::Response r;
  std::optional<http::Response> invalid;
  // Mounts have no route to validate against, so their handlers get the request unchecked.
  if (m.route != nullptr) invalid = validate(*m.route, request);
  if (invalid) {
    r = std::move(*invalid);
  } else {
    try {
      r = (*m.handler)(request);
    } catch (const http::HttpError& e) {
      r = http::error(e.status(), e.detail());
    } catch (const records::DatabaseError& e) {
      // The store's own reason (a full disk, a lock held elsewhere, a read-only file): the
      // server itself is sound, the request may succeed later.
      r = http::error(e.disk_full() ? 507 : 503, e.what());
    }
  }
  finish(request, r);
  return r;
}

// Goes through finish so that a page from a listed origin can read the error too.
http::Response App::too_large(const http::Request& request) {
  http::Response r = http::error(413, "Request body too large");
  finish(request, r);
  return r;
}

void App::finish(const http::Request& request, http::Response& response) const {
  // No other site may frame the dashboard: a loopback page needs no sign-in, so a framing page
  // could steer clicks onto its delete and watchlist buttons.
  response.headers.push_back({"x-frame-options", "DENY"});
  response.headers.push_back({"content-security-policy", "frame-ancestors 'none'"});
  if (const auto origin = request.find_header("origin")) {
    response.headers.push_back({"access-control-expose-headers", "Mcp-Session-Id"});
    // Echoes the one matching origin instead of a wildcard, and Vary tells caches to keep the
    // answers for different origins apart.
    const std::string o = normalise_origin(*origin);
    for (const auto& a : ctx_->settings.cors_origins) {
      if (normalise_origin(a) == o) {
        response.headers.push_back({"access-control-allow-origin", o});
        response.headers.push_back({"vary", "Origin"});
        // Stops at the first match, because an origin listed twice would otherwise repeat the
        // header.
        break;
      }
    }
  }
  apply_pretty(request, response);
}

// Without a tree the configuration comes from load_server_config; a given tree is used in its
// place.
std::unique_ptr<App> create_app(std::optional<ordered_json> config) {
  return create_app(config ? config::ServerConfig::from_tree(std::move(*config)) : config::load_server_config());
}

std::unique_ptr<App> create_app(config::ServerConfig config) { return std::make_unique<App>(std::move(config)); }

}  // namespace vantoria::server
