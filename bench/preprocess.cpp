// One detector preprocessing of a 1920x1080 JPEG: decode, resize to 640x640, BGR to RGB
// float32 / 255 in channel-major order. Our resampler next to OpenCV's INTER_LINEAR (with one
// thread, and with its default thread pool), and the ratio of the two. Then, on one thread, the
// server's result images of models/sample.jpg (1280x720): the Lanczos thumbnail fitting 480x480 and
// the JPEG encodes of the whole image (quality 80), the thumbnail (80) and a plate-sized crop (85).
// Prints figures only.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/image.hpp"

namespace {

using vantoria::image::Filter;

constexpr int kSide = 640;

// The image is built and encoded once, on the first call, and the same bytes are handed out
// afterwards. The fixed seed makes them equal from run to run.
const std::vector<std::uint8_t>& sample_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::RNG rng(42);
    for (int y = 0; y < m.rows; ++y) {
      for (int x = 0; x < m.cols; ++x) {
        // Channels are in BGR order: a diagonal ramp, a vertical ramp and noise. At x = 100, y =
        // 10 blue is 710 % 256 = 198 and green is 30, while red is random.
        m.at<cv::Vec3b>(y, x) =
            cv::Vec3b(static_cast<std::uint8_t>((x * 7 + y) % 256), static_cast<std::uint8_t>((y * 3) % 256),
                      static_cast<std::uint8_t>(rng.uniform(0, 256)));
      }
    }
    return vantoria::image::encode_jpeg(m, 90);
  }();
  return jpeg;
}

// Turns interleaved BGR bytes into three planes laid end to end, red first. At 640x640 each plane
// holds 409,600 floats, so green starts at index 409,600 and blue at 819,200.
void to_tensor(const cv::Mat& bgr, std::vector<float>& out) {
  const int hw = bgr.rows * bgr.cols;
  // Must come before the plane pointers are taken, because growing the vector can move its
  // storage. Later calls with the same size allocate nothing.
  out.resize(static_cast<std::size_t>(3) * hw);
  float* r = out.data();
  float* g = r + hw;
  float* b = g + hw;
  for (int y = 0; y < bgr.rows; ++y) {
    const auto* p = bgr.ptr<std::uint8_t>(y);
    // Source rows are reached through ptr, so padding between them does no harm; the output is
    // packed, and base counts pixels without padding.
    const int base = y * bgr.cols;
    for (int x = 0; x < bgr.cols; ++x) {
      // Byte 2 of a pixel is red. For x = 1 in row 2 of a 640 wide image, p[5] goes to r[1281],
      // and a value of 255 becomes 1.0.
      r[base + x] = p[3 * x + 2] / 255.0f;
      g[base + x] = p[3 * x + 1] / 255.0f;
      b[base + x] = p[3 * x + 0] / 255.0f;
    }
  }
}

void BM_Preprocess_Ours(benchmark::State& state) {
  // Lives outside the loop so that its memory is reused between iterations.
  std::vector<float> tensor;
  for (auto _ : state) {
    cv::Mat img = vantoria::image::decode_bytes(sample_jpeg());
    cv::Mat small = vantoria::image::resize(img, kSide, kSide, Filter::Bilinear);
    to_tensor(small, tensor);
    benchmark::DoNotOptimize(tensor.data());
  }
}

// The thread count is a process-wide OpenCV setting, so it is saved and put back for the
// benchmarks that run later. A negative count selects OpenCV's default, which is how the pool
// variant asks for it.
void preprocess_opencv(benchmark::State& state, int threads) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(threads);
  std::vector<float> tensor;
  for (auto _ : state) {
    cv::Mat img = vantoria::image::decode_bytes(sample_jpeg());
    cv::Mat small;
    // With an explicit target size the two zero scale factors are derived from the sizes.
    cv::resize(img, small, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    to_tensor(small, tensor);
    benchmark::DoNotOptimize(tensor.data());
  }
  cv::setNumThreads(saved);
}

void BM_Preprocess_OpenCV_1thread(benchmark::State& state) { preprocess_opencv(state, 1); }
void BM_Preprocess_OpenCV_pool(benchmark::State& state) { preprocess_opencv(state, -1); }

// Argument 0 measures the bilinear filter and any other the Lanczos one. Decoding happens before
// the loop, so only the resize is timed.
void BM_Resize_Ours(benchmark::State& state) {
  const cv::Mat img = vantoria::image::decode_bytes(sample_jpeg());
  const Filter filter = state.range(0) == 0 ? Filter::Bilinear : Filter::Lanczos;
  for (auto _ : state) benchmark::DoNotOptimize(vantoria::image::resize(img, kSide, kSide, filter).data);
}

void BM_Resize_OpenCV_1thread(benchmark::State& state) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(1);
  const cv::Mat img = vantoria::image::decode_bytes(sample_jpeg());
  // Reused by every iteration: cv::resize allocates it on the first pass and then finds it already
  // the right size and type.
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(img, out, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(saved);
}

const cv::Mat& server_sample() {
  static const cv::Mat img = [] {
    // A compiler cache may record this file's path relative to the build folder.
    std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
    // The executable's folder serves as the base for the relative path, which makes the result
    // independent of the working directory.
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
    std::ifstream in(source / "models" / "sample.jpg", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return vantoria::image::decode_bytes(bytes);
  }();
  return img;
}

void BM_ServerThumbnail(benchmark::State& state) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(0);  // as in the server
  const cv::Mat& img = server_sample();
  // Integer arithmetic: 720 * 480 / 1280 = 270. Fixing the width at 480 fits the 480x480 box only
  // for images at least as wide as they are high.
  const int h = img.rows * 480 / img.cols;
  for (auto _ : state) benchmark::DoNotOptimize(vantoria::image::resize(img, 480, h, Filter::Lanczos).data);
  cv::setNumThreads(saved);
}

// 0: the whole image at quality 80, 1: the thumbnail at 80, 2: a 260x80 crop at 85.
void BM_ServerJpeg(benchmark::State& state) {
  const cv::Mat& img = server_sample();
  // Copies only the matrix header, so the whole-image case shares its pixels with the cached
  // sample.
  cv::Mat src = img;
  if (state.range(0) == 1) src = vantoria::image::resize(img, 480, img.rows * 480 / img.cols, Filter::Lanczos);
  // A view into the sample, not a copy, so its rows keep the full image's stride. In a 1280x720
  // image it spans x 640 to 900 and y 360 to 440; a rectangle reaching past the edge would make
  // OpenCV throw.
  if (state.range(0) == 2) src = img(cv::Rect(img.cols / 2, img.rows / 2, 260, 80));
  const int quality = state.range(0) == 2 ? 85 : 80;
  for (auto _ : state) benchmark::DoNotOptimize(vantoria::image::encode_jpeg(src, quality).data());
}

BENCHMARK(BM_Preprocess_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preprocess_OpenCV_1thread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preprocess_OpenCV_pool)->Unit(benchmark::kMillisecond);
// Each Arg is appended to the registered name, giving BM_Resize_Ours/0 and BM_Resize_Ours/1; main
// looks up the first by that text.
BENCHMARK(BM_Resize_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize_OpenCV_1thread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerThumbnail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerJpeg)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Keeps each run's mean wall time so the ratios can be printed after the table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Collects the figures on the way and then passes the runs on to the base class, without which
  // no table would be printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaves out aggregate rows such as means over repetitions, and avoids dividing by zero.
      // Runs sharing a name overwrite one another, so the last one counts.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The accumulated time covers all iterations: 2 s over 400 iterations is stored as 0.005
        // s.
        seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Prints nothing when either benchmark did not run, for instance because a filter excluded it, or
// when the divisor is not positive. A ratio below 1 means ours is faster: 6 ms against 8 ms gives
// 0.75.
void print_ratio(const RecordingReporter& rep, const char* label, const std::string& ours, const std::string& theirs) {
  auto a = rep.seconds.find(ours);
  auto b = rep.seconds.find(theirs);
  if (a == rep.seconds.end() || b == rep.seconds.end() || b->second <= 0) return;
  std::printf("%s: ours %.3f ms, OpenCV %.3f ms, ratio %.2f\n", label, a->second * 1e3, b->second * 1e3,
              a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so whatever remains afterwards is reported as
  // unrecognized and ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  // Fills the reporter's map, so it has to finish before the ratios are looked up.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n640x640 preprocessing of a 1920x1080 JPEG (decode, resize, tensor):\n");
  print_ratio(reporter, "  vs OpenCV resize, 1 thread", "BM_Preprocess_Ours", "BM_Preprocess_OpenCV_1thread");
  print_ratio(reporter, "  vs OpenCV resize, thread pool", "BM_Preprocess_Ours", "BM_Preprocess_OpenCV_pool");
  print_ratio(reporter, "resize only, bilinear vs INTER_LINEAR (1 thread)", "BM_Resize_Ours/0",
              "BM_Resize_OpenCV_1thread");
  benchmark::Shutdown();
  return 0;
}
