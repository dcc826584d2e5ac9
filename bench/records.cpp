// Detection records database over 100,000 stored detections: one history page (newest and
// deep), searches, statistics, hourly counts, top plates, watchlist matching and one insert;
// then writes per second at 1, 4 and 16 writer threads. Prints figures only.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>
#include <string>

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "records/database.hpp"

using namespace vantoria;
using namespace vantoria::records;

namespace {

constexpr int kDetections = 100000;
constexpr int kSpacingSec = 60;  // one detection a minute: about 69 days of history
constexpr int kWatched = 200;

std::filesystem::path g_dir;
ANPRDatabase* g_db = nullptr;

std::string local_iso(std::time_t t, int micros) {
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06d", micros);
    out += buf;
  }
  return out;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Rows shaped as the server stores them, written in one transaction (the store itself would
// commit each one).
void fill(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO detections (timestamp, num_plates, plates, confidences, "
                           "bboxes, processing_time, detector_time, ocr_time, image_path, "
                           "thumbnail_path, success, mmc_data, detection_confidences) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
                           -1, &stmt, nullptr),
        db);
  std::mt19937 rng(7);
  const char* colours[] = {"Red", "Blue", "White", "Black", "Silver", "Dark Red"};
  const char* makes[] = {"Ford", "Toyota", "Citro\u00ebn", "Volvo", "Skoda"};
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < kDetections; ++i) {
    int plates_n = static_cast<int>(rng() % 3);  // 0, 1 or 2 plates
    ordered_json plates = ordered_json::array(), confs = ordered_json::array(),
                 boxes = ordered_json::array(), det = ordered_json::array(),
                 per_plate = ordered_json::array();
    for (int p = 0; p < plates_n; ++p) {
      char plate[16];
      std::snprintf(plate, sizeof plate, "%c%c%04u", 'A' + static_cast<int>(rng() % 26),
                    'A' + static_cast<int>(rng() % 26), static_cast<unsigned>(rng() % 5000));
      plates.push_back(plate);
      confs.push_back(static_cast<int>(50 + rng() % 50));
      boxes.push_back(ordered_json::array({100, 200, 260, 240}));
      det.push_back(static_cast<int>(60 + rng() % 40));
      ordered_json attrs = ordered_json::object();
      attrs["mmc_make"] = makes[rng() % 5];
      attrs["mmc_make_conf"] = 0.8;
      attrs["mmc_color"] = colours[rng() % 6];
      attrs["mmc_plate_nation"] = "DE";
      per_plate.push_back(attrs);
    }
    std::string ts = local_iso(now - static_cast<std::time_t>(kDetections - i) * kSpacingSec,
                               static_cast<int>(rng() % 1000000));
    std::string texts[] = {json::dumps(plates), json::dumps(confs), json::dumps(boxes)};
    sqlite3_bind_text(stmt, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, plates_n);
    for (int k = 0; k < 3; ++k) sqlite3_bind_text(stmt, 3 + k, texts[k].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 6, 0.05 + (rng() % 100) / 1000.0);
    sqlite3_bind_double(stmt, 7, 0.02);
    sqlite3_bind_double(stmt, 8, 0.01);
    std::string image = "det_" + std::to_string(i + 1) + ".jpg";
    std::string thumb = "thumb_" + std::to_string(i + 1) + ".jpg";
    sqlite3_bind_text(stmt, 9, image.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 10, thumb.c_str(), -1, SQLITE_TRANSIENT);
    if (plates_n > 0 && rng() % 10 < 3) {
      ordered_json mmc = {{"meta", {{"mmc_backend", "local"}}}, {"per_plate", per_plate}};
      sqlite3_bind_text(stmt, 11, json::dumps(mmc).c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 11);
    }
    if (plates_n > 0) {
      sqlite3_bind_text(stmt, 12, json::dumps(det).c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 12);
    }
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  // Watched plates.
  check(sqlite3_prepare_v2(db, "INSERT INTO watchlist (plate, label, created_at) VALUES (?, 'bench', ?)",
                           -1, &stmt, nullptr),
        db);
  for (int i = 0; i < kWatched; ++i) {
    char plate[16];
    std::snprintf(plate, sizeof plate, "W%03d-%02d", i, i % 97);
    std::string created = local_iso(now - kWatched + i, 0);
    sqlite3_bind_text(stmt, 1, plate, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

void BM_HistoryPage(benchmark::State& state) {
  HistoryQuery q{.limit = 100, .offset = state.range(0)};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_history(q));
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_HistoryDateRange(benchmark::State& state) {
  // One day in the middle of the history.
  std::time_t now = std::time(nullptr);
  HistoryQuery q{.limit = 100,
                 .date_from = local_iso(now - 30 * 86400, 0),
                 .date_to = local_iso(now - 29 * 86400, 0)};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_history(q));
}
BENCHMARK(BM_HistoryDateRange)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  SearchQuery q;
  switch (state.range(0)) {
    case 0: q.query = "AB1"; state.SetLabel("plate text"); break;
    case 1: q.min_confidence = 95; state.SetLabel("min_confidence"); break;
    case 2: q.mmc_color = "red"; state.SetLabel("colour"); break;
    case 3:
      q.query = "A";
      q.min_confidence = 90;
      q.mmc_make = "citro\u00ebn";
      state.SetLabel("plate, confidence and make");
      break;
    case 4: q.query = "ZZ9999"; state.SetLabel("plate text, no match"); break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_db->search_plates(q));
}
BENCHMARK(BM_Search)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Statistics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_statistics());
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond);

void BM_HourlyStats(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_hourly_stats(state.range(0)));
}
BENCHMARK(BM_HourlyStats)->Arg(24)->Arg(24 * 30)->Unit(benchmark::kMillisecond);

void BM_TopPlates(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_top_plates(5));
}
BENCHMARK(BM_TopPlates)->Unit(benchmark::kMillisecond);

void BM_CheckWatchlist(benchmark::State& state) {
  std::vector<std::string> plates{"AB1234", "XY 99-1"};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->check_watchlist(plates));
}
BENCHMARK(BM_CheckWatchlist)->Unit(benchmark::kMillisecond);

void BM_AddDetection(benchmark::State& state) {
  NewDetection d{.plates = {"AB1234"}, .confidences = {91}, .processing_time = 0.1};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->add_detection(d));
}
BENCHMARK(BM_AddDetection)->Iterations(50)->Unit(benchmark::kMillisecond);

// Writer threads, each with its own store object as the server's workers have, adding
// detections to a fresh file for a fixed time; prints writes per second and failed operations.
void concurrent_writers(int threads, double seconds) {
  const auto path = g_dir / ("writers-" + std::to_string(threads) + ".db");
  ANPRDatabase{path};
  std::atomic<long> writes{0}, failures{0};
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ANPRDatabase db(path);
      NewDetection d{.plates = {"AB1234"}, .confidences = {91}, .processing_time = 0.1};
      while (std::chrono::steady_clock::now() < stop) {
        try {
          db.add_detection(d);
          ++writes;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%2d writer threads: %6.0f writes/s, %ld writes, %ld failed operations\n", threads,
              static_cast<double>(writes) / elapsed, writes.load(), failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/vt-bench-records-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_dir = pattern;
  ANPRDatabase db(g_dir / "server_history.db");
  g_db = &db;
  auto start = std::chrono::steady_clock::now();
  fill(db.db_path());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stored %d detections in %.2f s (one transaction), file %.1f MB\n", kDetections,
              secs, std::filesystem::file_size(db.db_path()) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int threads : {1, 4, 16}) concurrent_writers(threads, 5.0);
  std::filesystem::remove_all(g_dir);
  return 0;
}
