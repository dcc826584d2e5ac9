// Recognition through the HTTP server against the same work in process: requests per second at
// 1, 2, 4, 8 and 16 clients with p50 and p99 latency (server at 8 workers), decode + pipeline
// on 8 threads in process, their ratio, and at 1 client the server's own time per request
// (latency less processing_sec) as a share of processing_sec. Prints figures only.
// Usage: bench_server [seconds per run, default 5]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "config/server_config.hpp"
#include "recognition/detector.hpp"
#include "recognition/pipeline.hpp"
#include "recognition/reader_role.hpp"
#include "server/app.hpp"
#include "server/http.hpp"
#include "server/state.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using Clock = std::chrono::steady_clock;

namespace {

// Sets the server's thread count, the in-process thread count and the row kept for the final
// ratio. It must stay one of the client counts main loops over, or at8 keeps its zeros and that
// ratio prints 0.
constexpr int kWorkers = 8;

// server_run fills this by position, so the field order must match its return statement. Times
// stay in seconds until main multiplies them by 1e3 for printing.
struct Run {
  double per_second = 0;
  double mean_latency = 0;     // seconds, client side
  double p50 = 0;              // seconds
  double p99 = 0;              // seconds
  double mean_processing = 0;  // the answers' processing_sec
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
  return values[std::min(i, values.size() - 1)];
}

// Each client thread sends its next request only after the previous answer has arrived, so at most
// `clients` requests are in flight. The deadline is tested before a request starts: one begun just
// in time still runs to its end and is counted, while the rate divides by the nominal seconds.
Run server_run(int port, const std::string& image, int clients, double seconds) {
  std::atomic<long> done{0};
  std::mutex mutex;
  double latency_sum = 0, processing_sum = 0;
  std::vector<double> latencies;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      http::Request request;
      request.method = "POST";
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr/binary";
      request.https_only = false;
      request.expect_continue = false;
      request.headers = {{"Content-Type", "application/octet-stream"}};
      request.body = image;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const auto result = http::perform(request);
        // Taken before the reply is parsed, so the client's JSON work does not count as latency.
        const double latency = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto reply = json::loads(result.body);
        // A single unsuccessful answer ends the whole process, so failures never blend into the
        // figures.
        if (!reply.value("success", false)) {
          std::fprintf(stderr, "failed request: %s\n", result.body.c_str());
          std::exit(1);
        }
        // Guards the two sums and the vector. It is taken after the network call and the parsing,
        // so clients do not wait for each other during those.
        std::lock_guard lock(mutex);
        latency_sum += latency;
        latencies.push_back(latency);
        processing_sum += reply["processing_sec"].get<double>();
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  // With no finished request the divisor becomes 1, and the means come out as 0 instead of
  // dividing by zero.
  const double n = static_cast<double>(std::max(1L, done.load()));
  return {done / seconds, latency_sum / n, quantile(latencies, 0.5), quantile(latencies, 0.99), processing_sum / n};
}

// Runs the same decode and pipeline without HTTP. The threads share one detector and one reader
// from the state, which main has already checked are loaded, while each builds its own role around
// the reader.
double in_process_run(const server::ServerState& state, const std::string& image, int threads_n, double seconds) {
  auto detector = state.detector.load();
  auto reader = state.ocr.load();
  std::atomic<long> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(threads_n));
  for (int i = 0; i < threads_n; ++i) {
    threads.emplace_back([&] {
      recognition::ReaderV17Role role(reader);
      // A view of the caller's string, not a copy; it stays valid because the threads are joined
      // before this function returns.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
      while (Clock::now() < end) {
        // Decoding is repeated on every pass because each request to the server also carries the
        // encoded image.
        const cv::Mat img = image::decode_bytes(bytes);
        recognition::vantoria_anpr_from_cv2(detector.get(), &role, img, nullptr);
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  return done / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to the minimum of 1 second.
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  // A compiler cache may record this file's path relative to the build folder.
  fs::path source = fs::path(__FILE__).parent_path().parent_path();
  // A relative path is resolved against the executable's folder, not the current directory, so the
  // benchmark can be started from anywhere.
  if (source.is_relative()) source = fs::read_symlink("/proc/self/exe").parent_path() / source;
  const fs::path work = fs::temp_directory_path() / "vt-bench-server";
  fs::remove_all(work);
  fs::create_directories(work);
  // Has to come before load_config and create_app, so that whatever they read from this variable
  // points into the work folder.
  setenv("VANTORIA_ANPR_HOME", (work / "home").c_str(), 1);
  std::ifstream in(source / "models" / "sample.jpg", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The server's log lines would bury the figures: they go to /dev/null, the figures to the
  // original standard output.
  std::fflush(stdout);
  // The duplicate must be made before freopen redirects stdout; afterwards only `out` still leads
  // to the original output. The flush above keeps earlier buffered text from going to /dev/null.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  auto config = config::load_config();
  config["server"]["threads"] = kWorkers;
  auto app = server::create_app(config);
  app->startup();
  const server::ServerState& state = app->context().state;
  if (!state.detector.load() || !state.ocr.load()) {
    std::fprintf(stderr, "models did not load\n");
    return 1;
  }
  server::http::Server http_server(*app);
  http_server.start("127.0.0.1", 0);
  const int port = http_server.port();

  // Both warm-up results are dropped. The second uses as many clients as there are workers, to
  // exercise the server under parallel load before measuring.
  server_run(port, image, 1, 1.0);  // warm-up
  server_run(port, image, kWorkers, 1.0);
  std::fprintf(out, "sample.jpg 1280x720, %g s per run, server at %d workers\n", seconds, kWorkers);
  std::fprintf(out, "%-10s %12s %12s %10s %10s %16s\n", "clients", "requests/s", "mean ms", "p50 ms", "p99 ms",
               "processing ms");
  Run at1, at8;
  for (int clients : {1, 2, 4, 8, 16}) {
    const Run r = server_run(port, image, clients, seconds);
    if (clients == 1) at1 = r;
    if (clients == kWorkers) at8 = r;
    std::fprintf(out, "%-10d %12.2f %12.2f %10.2f %10.2f %16.2f\n", clients, r.per_second, r.mean_latency * 1e3,
                 r.p50 * 1e3, r.p99 * 1e3, r.mean_processing * 1e3);
    std::fflush(out);
  }
  // Measured while the server is up but gets no requests from this program. It must precede
  // shutdown, since state is a reference into the app.
  const double local = in_process_run(state, image, kWorkers, seconds);
  std::fprintf(out, "in process (decode + pipeline, %d threads): %.2f per second\n", kWorkers, local);
  // 36 requests/s from the server against 40 per second in process prints 0.90.
  std::fprintf(out, "server at %d clients / in process: %.2f\n", kWorkers, at8.per_second / local);
  // A mean latency of 120 ms with 100 ms of processing prints 20.00 ms and 20.0 %. One client is
  // used so that requests do not queue behind each other.
  std::fprintf(out, "server's own time per request at 1 client: %.2f ms, %.1f %% of processing_sec\n",
               (at1.mean_latency - at1.mean_processing) * 1e3,
               100.0 * (at1.mean_latency - at1.mean_processing) / at1.mean_processing);
  std::fflush(out);
  http_server.stop();
  app->shutdown();
  fs::remove_all(work);
  return 0;
}
