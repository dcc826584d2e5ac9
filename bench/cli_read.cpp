// `vt-anpr read --output` over ten copies of the shipped sample: time per image, and the share
// spent outside model loading and recognition (collection, second decoding, drawing, encoding,
// writing, printing). Prints figures; asserts nothing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli/console.hpp"
#include "cli/read_command.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  // The process id in the name keeps two runs at the same time out of each other's folders.
  const fs::path work = fs::temp_directory_path() / ("vt_bench_cli_read_" + std::to_string(::getpid()));
  fs::create_directories(work / "in");
  fs::create_directories(work / "out");
  ::setenv("VANTORIA_ANPR_HOME", (work / "home").c_str(), 1);
  const fs::path sample = fs::path(VT_BENCH_SOURCE_DIR) / "models" / "sample.jpg";
  constexpr int kImages = 10;
  // copy_file throws when the target exists, so the input folder has to start without these names.
  for (int i = 0; i < kImages; ++i) fs::copy_file(sample, work / "in" / ("car" + std::to_string(i) + ".jpg"));

  vantoria::cli::ReadOptions args;
  args.input = {(work / "in").string()};
  args.output = (work / "out").string();
  // The first read copies the shipped models into the empty data home; it is not timed.
  vantoria::cli::process_image((work / "in" / "car0.jpg").string(), args);

  double recognition = 0;
  // Stands in for the plain recognizer: it forwards to process_image and adds each call's wall
  // time to recognition, which it holds by reference and which therefore has to be zeroed before
  // every run.
  const vantoria::cli::Recognizer timed = [&](const std::string& path, const vantoria::cli::ReadOptions& a) {
    const auto start = Clock::now();
    auto records = vantoria::cli::process_image(path, a);
    recognition += std::chrono::duration<double>(Clock::now() - start).count();
    return records;
  };
  std::vector<double> totals, outside;
  // Kept so that the real stdout can be put back after each run.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  for (int run = 0; run < 5; ++run) {
    recognition = 0;
    // Text still buffered from before must reach the real stdout, not the null device.
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    const auto start = Clock::now();
    vantoria::cli::cmd_read(args, timed);
    // Flushing before the clock is read counts the printing in the total, and leaves nothing
    // buffered to appear once stdout is restored.
    std::fflush(stdout);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    ::dup2(saved_stdout, STDOUT_FILENO);
    totals.push_back(total);
    outside.push_back(total - recognition);
  }
  std::sort(totals.begin(), totals.end());
  std::sort(outside.begin(), outside.end());
  // Five sorted values put the median at index 2. The two medians are picked separately and may
  // come from different runs.
  const double total = totals[totals.size() / 2];
  const double rest = outside[outside.size() / 2];
  std::printf("read --output, %d copies of %s (median of %zu runs)\n", kImages, sample.filename().c_str(),
              totals.size());
  // A median total of 0.5 s over 10 images prints as 50.0 ms.
  std::printf("  time per image:                         %7.1f ms\n", 1000 * total / kImages);
  std::printf("  outside model loading and recognition:  %7.1f ms per image (%.1f %%)\n", 1000 * rest / kImages,
              100 * rest / total);
  fs::remove_all(work);
  return 0;
}
