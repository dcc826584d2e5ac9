// End-to-end recognition of one 1920x1080 JPEG with the shipped models (640p and 320p detector,
// fp32 and int8 reader) with the time of each stage, and the shipped readers' network alone.
// "outside" is the share of a recognition spent outside the two networks: decoding, resizing,
// post-processing. Prints figures only.
//
// Usage: bench_recognition [threads] [iterations]
//   threads     intra-op threads of both sessions (inter-op always 1); 1 is a single-threaded run;
//               "auto" leaves the count to the sessions (what a user gets). Without it, or 0, one
//               run with 1 thread and one with every usable CPU, and their ratio.
//   iterations  timed runs per figure (default 20); figures are medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/image.hpp"
#include "recognition/detector.hpp"
#include "recognition/inference_threads.hpp"
#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"
#include "recognition/reader_role.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using namespace vantoria::recognition;
using Clock = std::chrono::steady_clock;

namespace {

int g_iterations = 20;

// Median milliseconds of `fn` over the iterations, after one warm-up call.
double median_ms(const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < g_iterations; ++i) {
    auto t = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

struct Stages {
  double total = 0, decode = 0, det_pre = 0, det_net = 0, det_post = 0, read = 0, read_net = 0;
  std::size_t plates = 0;
  double outside() const { return total - det_net - read_net; }
};

// A reader tensor of `batch` crops, filled with mid-grey; the network's time does not depend on it.
ort::Tensor reader_input(const vt_anpr_ocr_v17_base& reader, int batch) {
  ort::Tensor t;
  t.shape = {batch, 3, reader.input_height(), reader.input_width()};
  t.data.assign(static_cast<std::size_t>(batch) * 3 * reader.input_height() * reader.input_width(), 0.5f);
  return t;
}

Stages measure(const std::string& model, const vt_anpr_ocr_v17_base& reader, ReaderV17Role& role, const fs::path& jpeg,
               int threads) {
  DetectorOptions options;
  options.intra_op_threads = threads;
  auto detector = vt_anpr_detector_v17(model, "cpu", 0.25, 0.5, options);
  const cv::Mat frame = image::decode_file(jpeg);
  const ort::Tensor input = detector->_preprocess(frame);
  const ort::Tensor output = detector->session()->run(input);
  std::vector<cv::Mat> crops;
  for (const auto& box : detector->_postprocess(output, frame.rows, frame.cols)) {
    cv::Rect r(cv::Point(int(box.bbox[0]), int(box.bbox[1])), cv::Point(int(box.bbox[2]), int(box.bbox[3])));
    r &= cv::Rect(0, 0, frame.cols, frame.rows);
    if (r.area() > 0) crops.push_back(frame(r));
  }
  const ort::Tensor crop_input = reader_input(reader, 1);

  Stages s;
  s.total = median_ms([&] { s.plates = vantoria_anpr_from_image_file(detector.get(), &role, jpeg).plates.size(); });
  s.decode = median_ms([&] { image::decode_file(jpeg); });
  s.det_pre = median_ms([&] { detector->_preprocess(frame); });
  s.det_net = median_ms([&] { detector->session()->run(input); });
  s.det_post = median_ms([&] { detector->_postprocess(output, frame.rows, frame.cols); });
  s.read = median_ms([&] {
    for (const auto& crop : crops) reader.predict(crop);
  });
  s.read_net = crops.size() * median_ms([&] { reader.session().run(crop_input); });
  return s;
}

// Totals of 640p and 320p with the fp32 reader, then with the int8 reader.
std::vector<double> print_recognition(const fs::path& jpeg, int threads) {
  std::vector<double> totals;
  ReaderOptions options;
  options.intra_op_threads = threads;
  bool header = false;
  for (const char* reader_model : {"fp32", "int8"}) {
    auto reader = vt_anpr_ocr_v17(reader_model, "univ", "cpu", options);
    ReaderV17Role role(reader);
    if (!header) {
      header = true;
      const int used = reader->session().intra_op_threads();
      std::printf("\none recognition of a 1920x1080 JPEG, %d intra-op thread%s, 1 inter-op thread, median of %d (ms)\n",
                  used, used == 1 ? "" : "s", g_iterations);
      std::printf("%-10s %-6s %7s %7s %7s %7s %8s %7s %7s %10s %7s\n", "detector", "reader", "total", "decode",
                  "det pre", "det net", "det post", "read", "rd net", "outside", "plates");
    }
    for (const char* model : {"640p_fp32", "320p_fp32"}) {
      Stages s = measure(model, *reader, role, jpeg, threads);
      std::printf("%-10s %-6s %7.2f %7.2f %7.2f %7.2f %8.2f %7.2f %7.2f %6.2f %2.0f%% %7zu\n", model, reader_model,
                  s.total, s.decode, s.det_pre, s.det_net, s.det_post, s.read, s.read_net, s.outside(),
                  100.0 * s.outside() / s.total, s.plates);
      totals.push_back(s.total);
    }
  }
  return totals;
}

void print_readers(int threads) {
  ReaderOptions options;
  options.intra_op_threads = threads;
  std::printf("\nreader network alone, %d intra-op thread%s, median of %d (ms per crop)\n",
              ort::decide_intra_op_threads(threads), ort::decide_intra_op_threads(threads) == 1 ? "" : "s",
              g_iterations);
  std::printf("%-8s %9s %9s %9s\n", "reader", "batch 1", "batch 4", "batch 16");
  for (const char* model : {"fp32", "int8"}) {
    auto reader = vt_anpr_ocr_v17(model, "univ", "cpu", options);
    std::printf("%-8s", model);
    for (int batch : {1, 4, 16}) {
      const ort::Tensor input = reader_input(*reader, batch);
      std::printf(" %9.2f", median_ms([&] { reader->session().run(input); }) / batch);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool automatic = argc > 1 && std::string(argv[1]) == "auto";
  const int threads = argc > 1 && !automatic ? std::atoi(argv[1]) : 0;
  if (argc > 2) g_iterations = std::max(1, std::atoi(argv[2]));
  // A compiler cache may record this file's path relative to the build folder.
  fs::path source = fs::path(__FILE__).parent_path().parent_path();
  if (source.is_relative()) source = fs::read_symlink("/proc/self/exe").parent_path() / source;
  const fs::path work = fs::temp_directory_path() / "vt-bench-recognition";
  fs::create_directories(work);
  // A data home of its own: the shipped models are restored into it, verified.
  setenv("VANTORIA_ANPR_HOME", (work / "home").c_str(), 1);

  cv::Mat sample = image::decode_file(source / "models" / "sample.jpg");
  cv::Mat frame = image::resize(sample, 1920, 1080, image::Filter::Bilinear);
  const fs::path jpeg = work / "frame_1920x1080.jpg";
  {
    auto bytes = image::encode_jpeg(frame, 90);
    std::ofstream(jpeg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("usable CPUs: %d (affinity mask and cgroup limits)\n", ort::usable_cpus());

  if (threads > 0 || automatic) {
    print_recognition(jpeg, threads);
    print_readers(threads);
    return 0;
  }
  const auto single = print_recognition(jpeg, 1);
  const auto all = print_recognition(jpeg, ort::usable_cpus());
  std::printf("\nsingle-threaded / %d threads, reader fp32: 640p %.2f, 320p %.2f; reader int8: 640p %.2f, 320p %.2f\n",
              ort::usable_cpus(), single[0] / all[0], single[1] / all[1], single[2] / all[2], single[3] / all[3]);
  print_readers(1);
  print_readers(ort::usable_cpus());
  return 0;
}
