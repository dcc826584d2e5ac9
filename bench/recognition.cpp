// End-to-end recognition of one 1920x1080 JPEG with the shipped models, for the 640p and the 320p
// detector: mean time of a whole recognition (decode, detect, read) and the share of it spent in
// the detector network and in the reader. Prints figures only.
//
// Usage: taskset -c 0 bench_recognition [iterations]   (taskset keeps it on one core)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/image.hpp"
#include "recognition/detector.hpp"
#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"
#include "recognition/reader_role.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using namespace vantoria::recognition;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path source = fs::path(__FILE__).parent_path().parent_path();
  const fs::path work = fs::temp_directory_path() / "vt-bench-recognition";
  fs::create_directories(work);
  // A data home of its own: the shipped models are restored into it, verified.
  setenv("VANTORIA_ANPR_HOME", (work / "home").c_str(), 1);

  cv::Mat sample = image::decode_file(source / "models" / "sample.jpg");
  cv::Mat frame = image::resize(sample, 1920, 1080, image::Filter::Bilinear);
  const fs::path jpeg = work / "frame_1920x1080.jpg";
  {
    auto bytes = image::encode_jpeg(frame, 90);
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  auto reader = vt_anpr_ocr_v17("fp32", "univ", "cpu");
  ReaderV17Role reader_role(reader);
  std::printf("one recognition of a 1920x1080 JPEG, %d iterations (mean ms)\n", iterations);
  std::printf("%-10s %10s %12s %12s %12s %12s %7s\n", "detector", "total", "detector net", "reader", "det share",
              "read share", "plates");
  for (const char* model : {"640p_fp32", "320p_fp32"}) {
    auto detector = vt_anpr_detector_v17(model, "cpu");
    auto result = vantoria_anpr_from_image_file(detector.get(), &reader_role, jpeg);  // warm-up
    const ort::Tensor input = detector->_preprocess(frame);
    std::vector<cv::Mat> crops;
    for (const auto& box : detector->detector(frame)) {
      cv::Rect r(cv::Point(int(box.bbox[0]), int(box.bbox[1])), cv::Point(int(box.bbox[2]), int(box.bbox[3])));
      r &= cv::Rect(0, 0, frame.cols, frame.rows);
      if (r.area() > 0) crops.push_back(frame(r));
    }

    double total = 0, det_net = 0, read = 0;
    for (int i = 0; i < iterations; ++i) {
      auto t = Clock::now();
      result = vantoria_anpr_from_image_file(detector.get(), &reader_role, jpeg);
      total += ms_since(t);
      t = Clock::now();
      detector->session()->run(input);
      det_net += ms_since(t);
      t = Clock::now();
      for (const auto& crop : crops) reader->predict(crop);
      read += ms_since(t);
    }
    const double n = iterations;
    std::printf("%-10s %10.2f %12.2f %12.2f %11.1f%% %11.1f%% %7zu\n", model, total / n, det_net / n, read / n,
                100.0 * det_net / total, 100.0 * read / total, result["results"].size());
  }
  return 0;
}
