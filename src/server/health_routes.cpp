/*
 * Serves two GET routes: stored result images read from disk, and a JSON report on the server's
 * condition. An image request has its name checked before any file is opened, and every refusal
 * ends as a 404. The health report is built afresh from the shared server state on each call.
 * Authenticated callers get it whole, others only a public selection of its keys. Both handlers
 * run with the server context bound to them when the route table is made.
 */
#include "server/health_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/pycompat.hpp"
#include "common/version.hpp"
#include "config/env_file.hpp"
#include "config/paths.hpp"
#include "config/server_defaults.hpp"
#include "recognition/detector.hpp"
#include "records/database.hpp"
#include "server/guard.hpp"
#include "server/lifecycle.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

// The whole file when images/<name> under the results folder is a regular file. Neither the
// images folder nor the file may be a symbolic link: either could lead outside the folder.
std::optional<std::string> read_result_image(const fs::path& results, const std::string& name) {
  // The results folder itself may be a symbolic link, as O_NOFOLLOW is not set here. Each later
  // step opens relative to the descriptor before it, so renaming a folder in between cannot
  // redirect the read.
  const int root = ::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  const int dir = ::openat(root, "images", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(root);
  if (dir < 0) return std::nullopt;
  // O_NOFOLLOW covers only the last path component, so name must not contain a slash; serve_image
  // makes sure of that with is_image_name before calling.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Type and size come from the open descriptor, so they belong to the file being read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may return fewer bytes than asked for, hence the loop. A file that shrank ends it early
    // and the resize below drops the unused tail; one that grew is cut at the size seen by fstat.
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    // An empty regular file gives an empty string, not nullopt, so it is served with an empty
    // body.
    out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace

// A plain scan, no regular expression: the name comes from the request line, and a
// backtracking matcher recurses once per character (a long digit run overflowed the stack).
bool is_image_name(std::string_view name) {
  // all_of is true for an empty range, so the empty check is what refuses "_full.jpg" and
  // "7_crop_.jpg".
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // For "12_crop_3.jpg" the cut is at 2, the rest is "crop_3.jpg", then "crop_3" without its
  // suffix, and the digits tested last are "3".
  const std::size_t cut = name.find('_');
  if (cut == std::string_view::npos || !digits(name.substr(0, cut))) return false;
  std::string_view rest = name.substr(cut + 1);
  if (!rest.ends_with(".jpg")) return false;
  rest.remove_suffix(4);
  if (rest == "full" || rest == "thumb") return true;
  return rest.starts_with("crop_") && digits(rest.substr(5));
}

namespace {

http::Response serve_image(ServerContext& ctx, http::Request& request) {
  const auto results = ctx.state.results_dir.load();
  if (results == nullptr || results->empty()) throw http::HttpError(404, "Image storage not configured");
  const std::string name = request.params.value("filename", "");
  // A malformed name gets the same answer as an absent file.
  if (!is_image_name(name)) throw http::HttpError(404, "Image not found");
  auto data = read_result_image(*results, name);
  if (!data) throw http::HttpError(404, "Image not found");
  http::Response r;
  r.content_type = "image/jpeg";
  r.body = std::move(*data);
  return r;
}

}  // namespace

// The values are loaded one by one with no common lock, so a report taken under load may mix
// slightly different moments.
ordered_json _health(ServerContext& ctx, bool detailed) {
  const std::string sdk_version = *kVersion != '\0' ? kVersion : "unknown";
  // This local copy must outlive models, which refers into it. A configuration without "models"
  // makes at() throw.
  const ordered_json config = ctx.state.config.get();
  const ordered_json& models = config.at("models");
  // On a const JSON object operator[] needs the key to exist, so contains is asked first, here and
  // below.
  const ordered_json server = config.contains("server") ? config["server"] : ordered_json::object();
  const fs::path config_dir = ctx.config_dir();
  const ordered_json credentials = server_credentials(ctx);  // lifecycle: an unreadable login file is no login
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const ordered_json& username = credentials.contains("username") ? credentials["username"] : ordered_json();
  const auto detector = ctx.state.detector.load();
  const bool loaded = detector != nullptr && ctx.state.ocr.load() != nullptr;
  const auto pool = ctx.executor.load();
  const std::int64_t calls = ctx.state.mmc_calls_today.load();
  const std::int64_t limit = ctx.state.mmc_daily_limit.load();

  ordered_json h = ordered_json::object();
  h["server_id"] = "vantoria-anpr";
  // Writes that keep failing (a lock held by another process, a read-only file) are no "ok" either.
  const auto db = ctx.state.db.load();
  // Both models must be loaded; running without a database does not count as degraded.
  h["status"] = loaded && (db == nullptr || !db->write_failure()) ? "ok" : "degraded";
  h["version"] = _pkg_version;
  h["sdk_version"] = sdk_version;
  h["models_loaded"] = loaded;
  h["user_id"] = username.is_string() ? username : ordered_json("");
  h["uptime"] = pycompat::round_to(wall_clock_seconds() - ctx.state.start_time, 2);
  h["host"] = server.contains("host") ? server["host"] : ordered_json(config::kDefaultHost);
  h["port"] = server.contains("port") ? server["port"] : ordered_json(config::kDefaultPort);
  h["config_dir"] = config_dir.string();
  const ordered_json storage = config.contains("storage") ? config["storage"] : ordered_json::object();
  h["db_path"] = storage.contains("database") ? storage["database"]
                                              : ordered_json((config_dir / records::kDefaultDatabaseName).string());
  h["started_by"] = ctx.settings.started_by;
  h["detector_version"] = models.at("detector_version");
  h["ocr_version"] = models.at("ocr_version");
  h["backend_requested"] = models.contains("backend") ? models["backend"] : ordered_json("cpu");
  // Null while no detector is loaded, so the requested and the active backend can differ.
  h["backend_active"] = detector != nullptr ? ordered_json(detector->backend()) : ordered_json();
  h["region"] = ctx.state.default_region.get();
  h["requests_served"] = ctx.state.request_count.load();
  h["errors"] = ctx.state.error_count.load();
  // Without a pool the configured thread count is shown instead.
  h["threads"] = pool != nullptr ? pool->size() : ctx.settings.threads;
  h["mmc_available"] = ctx.state.mmc.load() != nullptr;
  h["mmc_quota_exhausted"] = ctx.state.mmc_quota_exhausted.load();
  h["mmc_calls_today"] = calls;
  h["mmc_daily_limit"] = limit;
  // Never negative: a limit of 100 with 130 calls gives 0, with 30 calls 70.
  h["mmc_remaining"] = limit - calls > 0 ? limit - calls : 0;
  // Without a monitor the key is left out rather than set to null.
  if (detailed) {
    if (auto monitor = ctx.health_monitor.load()) h["health_check"] = monitor->check();
  }
  return h;
}

namespace {

http::Response health(ServerContext& ctx, http::Request& request) {
  ordered_json full = _health(ctx, request.params.value("detailed", false));
  if (_is_authed(request)) return http::json(full);
  ordered_json pub = ordered_json::object();
  // full is not const, so a public key absent from the report would come out as null instead of
  // failing.
  for (const auto key : kPublicHealth) pub[std::string(key)] = full[std::string(key)];
  return http::json(pub);
}

}  // namespace

// The parameter names declared here must match those the handlers look up in request.params.
std::vector<Route> health_routes(ServerContext& ctx) {
  return {
      {"GET",
       "/api/images/{filename}",
       "serve_image",
       with(ctx, serve_image),
       {"Images"},
       "",
       false,
       {path("filename", Type::String)},
       "image/jpeg"},
      {"GET",
       "/api/health",
       "health",
       with(ctx, health),
       {"Health"},
       "",
       false,
       {request_param(), query("detailed", Type::Boolean, false)}},
  };
}

}  // namespace vantoria::server
