// Records routes over loopback HTTP next to the same database calls alone, with 100,000 stored
// detections: GET /api/history, /api/history/search?q=AB1, /api/stats and /api/stats/chart.
// Prints medians and the HTTP/database ratio; asserts nothing.
//
//   bench_records_routes [runs]   (default 30 per figure)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "config/server_config.hpp"
#include "records/database.hpp"
#include "records_fill.hpp"
#include "server/app.hpp"
#include "server/http.hpp"
#include "server/state.hpp"

using namespace vantoria;

namespace {

// Runs fn once untimed, then times it runs times and sorts the samples. An even count takes the
// upper of the two middle values: 30 runs read index 15, the 16th smallest. runs must be at least
// 1, or the index would fall outside an empty vector; main clamps it.
double median_ms(int runs, const std::function<void()>& fn) {
  fn();  // warm-up: page cache, prepared connection paths
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so both "abc" and "-5" end up as 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/vt-bench-routes-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  setenv("VANTORIA_ANPR_HOME", pattern, 1);

  auto db = std::make_shared<records::ANPRDatabase>(dir / "server_history.db");
  const auto fill_start = std::chrono::steady_clock::now();
  bench::fill(db->db_path());
  std::printf("stored %d detections in %.2f s\n", bench::kDetections,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());

  auto config = config::get_default_config();
  config["storage"]["database"] = db->db_path().string();
  auto app = server::create_app(config);
  // startup() is not called here, so the state is filled by hand. Storing this same object lets
  // both timed columns work on one database.
  app->context().state.db.store(db);
  std::filesystem::create_directories(dir / "results" / "images");
  app->context().state.results_dir.store(std::make_shared<const std::filesystem::path>(dir / "results"));
  server::http::Server http_server(*app);
  // Port 0 lets the system pick a free port, so port() is read only after start.
  http_server.start("127.0.0.1", 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http_server.port());

  // Builds the request once and returns a closure holding its own copy, which keeps URL building
  // out of the timed part. An empty body aborts the run instead of passing for a quick answer.
  const auto get = [&](const std::string& path) {
    vantoria::http::Request r;
    r.url = base + path;
    r.https_only = false;
    r.proxy_from_environment = false;
    return [r] {
      const auto result = vantoria::http::perform(r);
      if (result.body.empty()) std::abort();
    };
  };

  struct Row {
    const char* name;
    std::function<void()> over_http;
    std::function<void()> alone;
  };
  records::SearchQuery search;
  search.query = "AB1";
  // The database closures capture db and search by reference, so both must outlive rows.
  const std::vector<Row> rows = {
      {"GET /api/history", get("/api/history?pretty=false"), [&] { (void)db->get_history({}); }},
      {"GET /api/history/search?q=AB1", get("/api/history/search?q=AB1&pretty=false"),
       [&] { (void)db->search_plates(search); }},
      {"GET /api/stats", get("/api/stats?pretty=false"), [&] { (void)db->get_statistics(); }},
      {"GET /api/stats/chart", get("/api/stats/chart?pretty=false"),
       [&] {
         (void)db->get_hourly_stats(24);
         (void)db->get_top_plates(5);
         (void)db->get_statistics();
       }},
  };
  std::printf("%-32s %12s %12s %8s\n", "route (median of runs)", "HTTP ms", "database ms", "ratio");
  for (const auto& row : rows) {
    const double http_ms = median_ms(runs, row.over_http);
    const double db_ms = median_ms(runs, row.alone);
    // 3 ms over HTTP against 2 ms for the database alone prints a ratio of 1.50.
    std::printf("%-32s %12.2f %12.2f %8.2f\n", row.name, http_ms, db_ms, http_ms / db_ms);
  }
  // The server stops before the state loses its database and before the directory goes away, so
  // the routes are not left serving without either.
  http_server.stop();
  app->context().state.db.store(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
