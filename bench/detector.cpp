// Mean time of one detector call on a 1920x1080 image, split into preprocessing (resample, RGB,
// scale, NCHW), inference and post-processing (rows to boxes, suppression), for the 320p and
// 640p networks, with the ratio of the non-inference part to the inference. The network is a
// generated stand-in of a nano-size detector's cost (strided convolutions, about 9.6 GFLOP at 640,
// 50 output rows). Prints figures only.
//
// Usage: bench_detector [iterations] [intra-op threads] [spin: 1 or 0]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "recognition/detector.hpp"

namespace fs = std::filesystem;
using namespace vantoria::recognition;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

fs::path stand_in_models() {
  fs::path dir = fs::temp_directory_path() / "vt-bench-detector-models-v2";
  if (fs::exists(dir / "det_conv_640.onnx") && fs::exists(dir / "det_conv_320.onnx")) return dir;
  fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "models_detector.py";
  std::string command = "/usr/bin/python3 '" + script.string() + "' --bench '" + dir.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not generate the stand-in models with: %s\n", command.c_str());
    std::exit(1);
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool spin = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const fs::path models = stand_in_models();

  cv::Mat image(1080, 1920, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));

  std::printf("detector call on a 1920x1080 image, %d iterations, %d intra-op threads%s (stand-in network)\n",
              iterations, threads, spin ? "" : " without spinning");
  std::printf("%-6s %12s %12s %12s %12s %14s %10s\n", "model", "pre ms", "infer ms", "post ms", "call ms",
              "(pre+post)/inf", "boxes");
  for (const char* model : {"320p_fp32", "640p_fp32"}) {
    const std::string file =
        (models / (std::string("det_conv_") + (model[0] == '3' ? "320" : "640") + ".onnx")).string();
    DetectorOptions options;
    auto platform = std::make_shared<DetectorPlatform>();
    platform->available_providers = [] { return std::vector<std::string>{"CPUExecutionProvider"}; };
    options.platform = platform;
    options.model_path = [file](const std::string&) { return file; };
    options.intra_op_threads = threads;
    options.allow_spinning = spin;
    auto detector = vt_anpr_detector_v17(model, "cpu", 0.25, 0.5, options);

    detector->detector(image);  // warm-up
    double pre = 0, infer = 0, post = 0, call = 0;
    std::size_t boxes = 0;
    for (int i = 0; i < iterations; ++i) {
      auto t = Clock::now();
      ort::Tensor input = detector->_preprocess(image);
      pre += ms_since(t);
      t = Clock::now();
      ort::Tensor output = detector->session()->run(input);
      infer += ms_since(t);
      t = Clock::now();
      boxes = detector->_postprocess(output, image.rows, image.cols).size();
      post += ms_since(t);
      t = Clock::now();
      detector->detector(image);
      call += ms_since(t);
    }
    const double n = iterations;
    std::printf("%-6.4s %12.3f %12.3f %12.3f %12.3f %14.4f %10zu\n", model, pre / n, infer / n, post / n, call / n,
                (pre + post) / infer, boxes);
  }
  return 0;
}
