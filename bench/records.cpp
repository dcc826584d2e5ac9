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
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "records/database.hpp"
#include "records_fill.hpp"

using namespace vantoria;
using namespace vantoria::records;
using namespace vantoria::bench;

namespace {

std::filesystem::path g_dir;
// Points at the database owned by main, which sets it before the benchmarks run; they use it
// without a null check.
ANPRDatabase* g_db = nullptr;

// The offset is the argument: 0 reads the newest page, and 50,000 a page halfway into the 100,000
// stored rows.
void BM_HistoryPage(benchmark::State& state) {
  HistoryQuery q{.limit = 100, .offset = state.range(0)};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_history(q));
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_HistoryDateRange(benchmark::State& state) {
  // One day in the middle of the history.
  std::time_t now = std::time(nullptr);
  // The window lies inside the roughly 69 days that fill writes. At one detection a minute it
  // covers about 1,440 rows, of which the page takes at most 100.
  HistoryQuery q{.limit = 100, .date_from = local_iso(now - 30 * 86400, 0), .date_to = local_iso(now - 29 * 86400, 0)};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->get_history(q));
}
BENCHMARK(BM_HistoryDateRange)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  // Each case sets just the criteria it measures and leaves the others at their defaults.
  SearchQuery q;
  switch (state.range(0)) {
    case 0:
      q.query = "AB1";
      state.SetLabel("plate text");
      break;
    case 1:
      q.min_confidence = 95;
      state.SetLabel("min_confidence");
      break;
    case 2:
      q.mmc_color = "red";
      state.SetLabel("colour");
      break;
    case 3:
      q.query = "A";
      q.min_confidence = 90;
      q.mmc_make = "citro\u00ebn";
      state.SetLabel("plate, confidence and make");
      break;
    case 4:
      // Cannot match a filled row, because the generated plate numbers stop at 4999.
      q.query = "ZZ9999";
      state.SetLabel("plate text, no match");
      break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_db->search_plates(q));
}
// DenseRange includes both ends, so all five cases run.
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
  // Watched plates written by fill start with W followed by digits, so neither of these equals one
  // of them.
  std::vector<std::string> plates{"AB1234", "XY 99-1"};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->check_watchlist(plates));
}
BENCHMARK(BM_CheckWatchlist)->Unit(benchmark::kMillisecond);

// Adds rows to the database the other benchmarks read. It is registered last, so by default they
// have already run, and the fixed count of 50 limits the growth.
void BM_AddDetection(benchmark::State& state) {
  NewDetection d{.plates = {"AB1234"}, .confidences = {91}, .processing_time = 0.1};
  for (auto _ : state) benchmark::DoNotOptimize(g_db->add_detection(d));
}
BENCHMARK(BM_AddDetection)->Iterations(50)->Unit(benchmark::kMillisecond);

// Writer threads, each with its own store object as the server's workers have, adding
// detections to a fresh file for a fixed time; prints writes per second and failed operations.
void concurrent_writers(int threads, double seconds) {
  const auto path = g_dir / ("writers-" + std::to_string(threads) + ".db");
  // A temporary that opens the database and is destroyed at once, before any writer starts. The
  // braces matter: with parentheses the line would declare a variable named path.
  ANPRDatabase{path};
  std::atomic<long> writes{0}, failures{0};
  // One deadline shared by all threads, set before they start.
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Captures by reference, so the joins below must finish before path, stop and the counters go
    // out of scope.
    pool.emplace_back([&] {
      ANPRDatabase db(path);
      NewDetection d{.plates = {"AB1234"}, .confidences = {91}, .processing_time = 0.1};
      // Tested only between writes, so a write begun in time may end after the deadline; the
      // elapsed time runs to the last join and includes it.
      while (std::chrono::steady_clock::now() < stop) {
        // A failed write is counted and the thread carries on. An exception leaving the thread
        // function would terminate the whole program.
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
  // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
  // pointer to a literal.
  char pattern[] = "/tmp/vt-bench-records-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_dir = pattern;
  ANPRDatabase db(g_dir / "server_history.db");
  g_db = &db;
  auto start = std::chrono::steady_clock::now();
  // Writes through a connection of its own and creates no tables, so the database object above has
  // to exist first.
  fill(db.db_path());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stored %d detections in %.2f s (one transaction), file %.1f MB\n", kDetections, secs,
              std::filesystem::file_size(db.db_path()) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks and on separate files, so the writers neither disturb their timings
  // nor add to their rows. The three rounds take about 15 seconds together.
  for (int threads : {1, 4, 16}) concurrent_writers(threads, 5.0);
  std::filesystem::remove_all(g_dir);
  return 0;
}
