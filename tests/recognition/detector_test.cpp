/*
 * Tests the plate detector from backend choice and model-name parsing through model loading,
 * preprocessing, inference and postprocessing. Small helpers build a DetectorOptions whose
 * platform and model lookup are replaced, so a test decides which providers exist and which file
 * gets loaded. The ONNX tests run fixture models on the CPU, while the TensorRT tests run against
 * in-memory fakes that write their calls and destructions into one shared TrtLog. Those tests then
 * compare the log with the expected order of allocation, execution, synchronisation and teardown.
 * Two tests share a single detector between sixteen threads.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "recognition/detector.hpp"
#include "support/scoped_env.hpp"

using namespace vantoria;
using namespace vantoria::recognition;
namespace fs = std::filesystem;

namespace {

// Fixture models are found through the environment, so the variable has to be set before the run.
// Throwing here names the cause, where a null pointer passed on to fs::path would not.
std::string test_model(const std::string& name) {
  const char* dir = std::getenv("VT_TEST_MODELS");
  if (dir == nullptr) throw std::runtime_error("VT_TEST_MODELS is not set");
  return (fs::path(dir) / name).string();
}

// The provider list is copied into the lambda, so the platform stays valid after the caller's
// vector is gone. A null `trt` stands for a platform without a TensorRT runtime.
std::shared_ptr<DetectorPlatform> platform_with(std::vector<std::string> providers,
                                                std::shared_ptr<tensorrt::Runtime> trt = nullptr) {
  auto p = std::make_shared<DetectorPlatform>();
  p->available_providers = [providers] { return providers; };
  p->tensorrt = std::move(trt);
  return p;
}

// Options that load `file` for every stem (remembering the stem asked for) on a CPU-only platform.
DetectorOptions options_for(const std::string& file, std::shared_ptr<std::string> asked = nullptr,
                            std::shared_ptr<const DetectorPlatform> platform = nullptr) {
  DetectorOptions o;
  o.platform = platform ? platform : platform_with({"CPUExecutionProvider"});
  // Both captures are by value: the options may be copied and called later, and the shared string
  // lets a test read the requested stem after the detector has been built.
  o.model_path = [file, asked](const std::string& stem) {
    if (asked) *asked = stem;
    return file;
  };
  return o;
}

// Only RuntimeError is turned into text; an exception outside that type escapes and fails the
// test. A build that succeeds returns a marker that matches none of the expected messages, so a
// missing failure shows up in the comparison.
std::string load_error(const std::function<void()>& build) {
  try {
    build();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "<no error>";
}

using vantoria::test_support::ScopedEnv;

// Flattens the rows one after another and takes the column count from the first, so the rows must
// have equal length. Two rows of five give ten floats with shape {1, 2, 5}, or {2, 5} without the
// batch axis. With no rows the width falls back to 5, which keeps the shape well formed as {1, 0,
// 5} or {0, 5}.
ort::Tensor rows_tensor(std::vector<std::vector<float>> rows, bool batch_axis = true) {
  ort::Tensor t;
  std::size_t cols = rows.empty() ? 5 : rows[0].size();
  for (auto& r : rows) t.data.insert(t.data.end(), r.begin(), r.end());
  if (batch_axis)
    t.shape = {1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(cols)};
  else
    t.shape = {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(cols)};
  return t;
}

}  // namespace

// ---- Names, backends, stems ------------------------------------------------------------------

TEST(DetectorNames, BackendResolutionTable) {
  struct Case {
    std::vector<std::string> providers;
    bool tensorrt;
    std::string requested, resolved;
  };
  const std::string D = "DmlExecutionProvider", C = "CUDAExecutionProvider", T = "TensorrtExecutionProvider";
  // "auto" prefers CUDA to DirectML whatever the listing order, and does not pick either TensorRT
  // route by itself. A request for "trt" takes the native runtime first, then the ONNX Runtime
  // provider, then the CPU. Names match exactly, so "directml" and "CUDA" count as unknown and end
  // at "cpu".
  const Case cases[] = {
      {{D, C}, false, "auto", "cuda"},
      {{D}, false, "auto", "dml"},
      {{T}, false, "auto", "cpu"},
      {{}, true, "auto", "cpu"},
      {{D, C}, false, "dml", "dml"},
      {{}, false, "cuda", "cpu"},
      {{T}, false, "trt", "trt_onnx"},
      {{}, false, "trt", "cpu"},
      {{T}, true, "trt", "trt"},
      {{D, C}, false, "directml", "cpu"},
      {{D, C}, false, "CUDA", "cpu"},
      {{}, false, "", "cpu"},
      {{T}, false, "trt_onnx", "trt_onnx"},
      {{C}, false, "cpu", "cpu"},
  };
  // A non-null pointer that must not be dereferenced: backend resolution only needs to see that a
  // runtime is present. The empty deleter keeps shared_ptr from trying to free the address.
  auto fake_trt = std::shared_ptr<tensorrt::Runtime>(reinterpret_cast<tensorrt::Runtime*>(0x1), [](auto*) {});
  for (const auto& c : cases) {
    auto p = platform_with(c.providers, c.tensorrt ? fake_trt : nullptr);
    EXPECT_EQ(get_best_backend(c.requested, *p), c.resolved) << c.requested << " with " << c.providers.size();
  }
  // The result has its own fixed order, not that of the provider list, and the native runtime
  // takes the place of "trt_onnx" even though the TensorRT provider is listed too.
  EXPECT_EQ(detect_available_backends(*platform_with({T, C, D}, fake_trt)),
            (std::vector<std::string>{"cpu", "dml", "cuda", "trt"}));
  EXPECT_EQ(detect_available_backends(*platform_with({T, C})), (std::vector<std::string>{"cpu", "cuda", "trt_onnx"}));
  // A provider query that throws counts as having no providers, which leaves the CPU as the one
  // backend.
  DetectorPlatform broken;
  broken.available_providers = []() -> std::vector<std::string> { throw std::runtime_error("no runtime"); };
  EXPECT_EQ(detect_available_backends(broken), std::vector<std::string>{"cpu"});
  EXPECT_FALSE(HAS_TENSORRT());  // no TensorRT adapter on this platform
}

TEST(DetectorNames, StemsAndModelNameParsing) {
  struct Stem {
    const char *res, *backend, *precision, *stem;
  };
  // Only the native TensorRT backend has its own stems, and there fp32 maps to the fp16 file.
  // "trt_onnx" loads the ordinary ONNX file, so its stem carries no backend part.
  for (const auto& s : {Stem{"320p", "cpu", "fp32", "320p_fp32"}, Stem{"640p", "trt", "fp16", "640p_trt_fp16"},
                        Stem{"640p", "trt", "fp8", "640p_trt_fp8"}, Stem{"320p", "trt", "fp32", "320p_trt_fp16"},
                        Stem{"640p", "trt_onnx", "fp32", "640p_fp32"}})
    EXPECT_EQ(get_v17_model_filename(s.res, s.backend, s.precision), s.stem);

  using Parsed = std::optional<std::pair<std::string, std::string>>;
  // One leading "v17_" is removed, then exactly two parts must remain. "640p__fp32" splits into
  // three because of the empty middle part, and "v17_v17_640p" loses a single prefix and yields
  // ("v17", "640p"). The parser does not check that the parts are known values; the factory
  // refuses such names.
  const std::pair<std::string, Parsed> parses[] = {
      {"640p_fp32", std::make_pair("640p", "fp32")},
      {"v17_640p_fp32", std::make_pair("640p", "fp32")},
      {"640p", std::nullopt},
      {"640p__fp32", std::nullopt},
      {"a_b_c", std::nullopt},
      {"v17_v17_640p", std::make_pair("v17", "640p")},
  };
  for (const auto& [name, expected] : parses) EXPECT_EQ(parse_v17_model_string(name), expected) << name;
}

TEST(DetectorNames, FactoryRefusesOtherModelNames) {
  for (const char* name : {"V17_640p_fp32", "640P_FP32", "640p_fp32.dat", "v17_v17_640p_fp32", "", "v17_"}) {
    try {
      // The options point to a loadable model, so the name is the only reason left to fail. The
      // message must repeat the name as it was passed in, prefix included.
      vt_anpr_detector_v17(name, "cpu", 0.25, 0.5, options_for(test_model("det_const_example_640.onnx")));
      ADD_FAILURE() << name << " accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid model: ") + name);
    }
  }
}

// ---- Detection end to end ---------------------------------------------------------------------

TEST(Detector, ExampleRowGivesTheDocumentedBox) {
  auto asked = std::make_shared<std::string>();
  auto d = vt_anpr_detector_v17("v17_640p_fp32", "cpu", 0.25, 0.5,
                                options_for(test_model("det_const_example_640.onnx"), asked));
  // The store is asked for the stem without the "v17_" prefix, although the caller used it.
  EXPECT_EQ(*asked, "640p_fp32");
  EXPECT_NE(dynamic_cast<vt_anpr_detector_v17_cpu*>(d.get()), nullptr);
  EXPECT_EQ(d->backend(), "cpu");
  EXPECT_EQ(d->precision(), "fp32");
  EXPECT_EQ(d->input_height(), 640);
  cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  // The score is the float 0.9 widened to double, hence the long decimal. Rounding or formatting
  // it on the way to JSON would change this text.
  EXPECT_EQ(to_json(d->detector(image)).dump(),
            R"([{"bbox":[864.0,513.0,1056.0,567.0],"score":0.8999999761581421,"class":"license_plate"}])");
  // The pipeline's view: whole pixels and the score widened.
  const std::vector<Detection> plates = d->detect(&image);
  ASSERT_EQ(plates.size(), 1u);
  EXPECT_EQ(plates[0].ltrb, (std::array<long long, 4>{864, 513, 1056, 567}));
  EXPECT_EQ(plates[0].score, 0.8999999761581421);
  // A null image pointer means there is no frame and gives an empty result, unlike a malformed
  // image, which throws.
  EXPECT_TRUE(d->detect(nullptr).empty());
}

TEST(Detector, ChannelProbeProvesReversalAndScaling) {
  for (const char* model : {"320p_fp32", "640p_fp32"}) {
    std::string file = std::string("det_probe_") + (model[0] == '3' ? "320" : "640") + ".onnx";
    auto d = vt_anpr_detector_v17(model, "cpu", 0.25, 0.5, options_for(test_model(file)));
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar(255, 128, 0));  // blue 255, green 128, red 0
    ort::Tensor input = d->_preprocess(image);
    // The tensor is planar, so each colour fills height * width consecutive floats. For 640 a
    // plane is 409600 values: green starts at index 409600 and blue at 819200. The image has one
    // solid colour, so resizing leaves the values unchanged and any offset within a plane, such as
    // 7, reads the same number.
    const std::size_t plane = static_cast<std::size_t>(d->input_height()) * d->input_width();
    EXPECT_EQ(input.shape, (std::vector<std::int64_t>{1, 3, d->input_height(), d->input_width()}));
    EXPECT_EQ(input.data[0], 0.0f);                 // red first
    EXPECT_EQ(input.data[plane], 128.0f / 255.0f);  // green
    EXPECT_EQ(input.data[2 * plane + 7], 1.0f);     // blue last

    auto boxes = d->detector(image);
    ASSERT_EQ(boxes.size(), 1u) << model;
    // Row (mean R = 0, mean G = 128/255, 0.2, 0.2, mean B = 1): the box hugs the left edge.
    EXPECT_EQ(boxes[0].score, 1.0f);
    // On the 200 by 100 image a centre of 0 and a width of 0.2 span -20 to 20, and clamping leaves
    // 0 to 20. Vertically the centre is 128/255 * 100, about 50.2, with 10 on either side. That
    // edge depends on a mean computed by the network, so it gets a tolerance.
    EXPECT_EQ(boxes[0].bbox[0], 0.0f);
    EXPECT_FLOAT_EQ(boxes[0].bbox[2], 20.0f);
    EXPECT_NEAR(boxes[0].bbox[1], (128.0 / 255.0 - 0.1) * 100, 1e-3);
    EXPECT_NEAR(boxes[0].bbox[3], (128.0 / 255.0 + 0.1) * 100, 1e-3);
  }
}

TEST(Detector, OutputLayoutsReadTheFirstBatchEntry) {
  // The same rows with a batch axis, without one, and ahead of a second batch entry.
  auto run = [](const char* file) {
    auto d = vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, options_for(test_model(file)));
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    return to_json(d->detector(image)).dump();
  };
  // Comparing the serialised text covers boxes, scores and order at once, so each layout must
  // match the batched form exactly.
  std::string three_d = run("det_const_multi_640.onnx");
  EXPECT_EQ(run("det_const_rank2_640.onnx"), three_d);
  EXPECT_EQ(run("det_const_batch2_640.onnx"), three_d);
  // Of the two overlapping boxes the stronger stays; the result follows descending score.
  auto result = nlohmann::ordered_json::parse(three_d);
  ASSERT_EQ(result.size(), 2u);
  // The expected value goes through float first because the score does too; the double literal 0.8
  // would not compare equal.
  EXPECT_EQ(result[0]["score"], static_cast<double>(0.8f));
  EXPECT_EQ(result[1]["score"], static_cast<double>(0.7f));
}

TEST(Detector, PostprocessArithmetic) {
  // The threshold 0.3 differs from the 0.25 used elsewhere so that the table can place scores
  // exactly on it and just below it.
  auto d = vt_anpr_detector_v17("640p_fp32", "cpu", 0.3, 0.5, options_for(test_model("det_const_example_640.onnx")));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> row;
    std::optional<std::array<float, 4>> box;  // nothing: the row is dropped
  };
  // Rows hold centre x, centre y, width, height and score as fractions of the image, here 200 wide
  // and 100 high. The first row has its centre at (100, 50) with half sides 10 and 5, giving 90,
  // 45, 110, 55. A centre of 0.02 spans -6 to 14 and clamps to 0 to 14. The box at -0.5 spans -110
  // to -90, so clamping leaves no area and the row is dropped.
  const Case cases[] = {
      {"score equal to the threshold passes", {0.5f, 0.5f, 0.1f, 0.1f, 0.3f}, std::array<float, 4>{90, 45, 110, 55}},
      {"score below the threshold", {0.5f, 0.5f, 0.1f, 0.1f, 0.29f}, std::nullopt},
      {"crossing the left edge clamps", {0.02f, 0.5f, 0.1f, 0.1f, 0.9f}, std::array<float, 4>{0, 45, 14, 55}},
      {"crossing the far corner clamps", {0.98f, 0.98f, 0.1f, 0.1f, 0.9f}, std::array<float, 4>{186, 93, 200, 100}},
      {"wholly left of the image", {-0.5f, 0.5f, 0.1f, 0.1f, 0.9f}, std::nullopt},
      {"zero width", {0.5f, 0.5f, 0.0f, 0.1f, 0.9f}, std::nullopt},
      {"NaN score", {0.5f, 0.5f, 0.1f, 0.1f, nan}, std::nullopt},
      {"NaN coordinate", {nan, 0.5f, 0.1f, 0.1f, 0.9f}, std::nullopt},
      {"extra columns ignored", {0.5f, 0.5f, 0.1f, 0.1f, 0.9f, 7.0f}, std::array<float, 4>{90, 45, 110, 55}},
  };
  for (const auto& c : cases) {
    // Height comes before width in this call. Swapping them would still compile and would scale
    // the boxes along the wrong axes.
    auto boxes = d->_postprocess(rows_tensor({c.row}), 100, 200);
    if (!c.box) {
      EXPECT_TRUE(boxes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(boxes[0].bbox[i], (*c.box)[i]) << c.what << " [" << i << "]";
  }
  // The double 0.3 passed to the factory reads back as a float, which is why a row score of 0.3f
  // is exactly equal to the threshold.
  EXPECT_EQ(d->conf_thres(), 0.3f);
  // Rows too short to hold a score give an empty result, not an error.
  EXPECT_TRUE(d->_postprocess(rows_tensor({{0.5f, 0.5f, 0.1f, 0.9f}}), 50, 200).empty());  // four values
  EXPECT_TRUE(d->_postprocess(rows_tensor({}, false), 50, 200).empty());
  // The documented example, without the network.
  auto ex = d->_postprocess(rows_tensor({{0.5f, 0.5f, 0.1f, 0.05f, 0.9f}}, false), 1080, 1920);
  // Worked through: the centre is (960, 540), the width 0.1 * 1920 = 192 and the height 0.05 *
  // 1080 = 54, so the sides lie at 960 ± 96 and 540 ± 27.
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].bbox, (std::array<float, 4>{864.0f, 513.0f, 1056.0f, 567.0f}));
}

TEST(Detector, BadImagesAreRefusedWithoutHarm) {
  auto d = vt_anpr_detector_v17("320p_fp32", "cpu", 0.25, 0.5, options_for(test_model("det_const_example_320.onnx")));
  cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(0)), rgba(10, 10, CV_8UC4), floats(10, 10, CV_32FC3), empty;
  // Only three-channel, 8-bit, non-empty images are accepted. The colour and float images can stay
  // uninitialised because their type alone rules them out.
  for (const cv::Mat* m : {&grey, &rgba, &floats, &empty}) EXPECT_THROW(d->detector(*m), ValueError);
  cv::Mat one_pixel(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
  // On a single pixel the box sides are fractions of a pixel. The box survives because float
  // coordinates are kept; rounding before the area check would collapse it.
  EXPECT_EQ(d->detector(one_pixel).size(), 1u);
}

TEST(Detector, SixteenThreadsAgreeWithOne) {
  auto d = vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, options_for(test_model("det_probe_640.onnx")));
  std::vector<cv::Mat> images;
  for (int i = 0; i < 8; ++i)
    images.emplace_back(90 + i * 7, 160 + i * 13, CV_8UC3, cv::Scalar(200 - i * 20, i * 30, 50 + i));
  std::vector<std::string> expected;
  // The reference results are made on one thread before any concurrency starts. The images differ
  // in size and colour, so results mixed up between calls would show.
  for (auto& im : images) expected.push_back(to_json(d->detector(im)).dump());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Each thread starts at another image, so different inputs are in flight together: thread
        // 3 visits 3, 4, 5, 6, 7, 0, 1, 2. The index `t` is captured by value because the loop
        // variable changes while threads run. Images and expected strings are only read here, and
        // the mismatch counter is atomic.
        std::size_t k = static_cast<std::size_t>((t + i) % 8);
        if (to_json(d->detector(images[k])).dump() != expected[k]) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- Loading ----------------------------------------------------------------------------------

TEST(DetectorLoad, FailuresGiveTheFixedMessage) {
  for (const char* file : {"broken_empty.onnx", "broken_garbage.onnx", "no_such_file.onnx"})
    EXPECT_EQ(load_error([&] { vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, options_for(test_model(file))); }),
              "Model load failed (dv17)")
        << file;
  // The model file is loadable, so this failure comes from constructing the base class directly
  // instead of one of the backend classes.
  EXPECT_EQ(load_error([] {
              vt_anpr_detector_v17_base("640p", "cpu", "auto", 0.25, 0.5,
                                        options_for(test_model("det_const_example_640.onnx")));
            }),
            "Model load failed (dv17)");
  // A value error of the provisioning keeps its text; other failures do not.
  DetectorOptions refusing = options_for("unused");
  refusing.model_path = [](const std::string& stem) -> std::string { throw ValueError("Unknown V17 model: " + stem); };
  EXPECT_EQ(load_error([&] { vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, refusing); }),
            "Unknown V17 model: 640p_fp32");
  refusing.model_path = [](const std::string&) -> std::string { throw OSError("disk on fire"); };
  EXPECT_EQ(load_error([&] { vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, refusing); }),
            "Model load failed (dv17)");
}

TEST(DetectorLoad, ProvisioningRefusesTensorRtStems) {
  // The factory picks the TensorRT class, whose stem the model store does not offer.
  auto trt = std::shared_ptr<tensorrt::Runtime>(reinterpret_cast<tensorrt::Runtime*>(0x1), [](auto*) {});
  // model_path stays unset, so the built-in provisioning handles the stem. It has to refuse before
  // the runtime is used, since the pointer above cannot be called through.
  DetectorOptions o;
  o.platform = platform_with({}, trt);
  std::string error = load_error([&] { vt_anpr_detector_v17("640p_fp32", "trt", 0.25, 0.5, o); });
  EXPECT_NE(error.find("640p_trt_fp16"), std::string::npos) << error;
}

TEST(DetectorLoad, ListedProvidersThatCannotStartFallBackToTheCpu) {
  // trt_onnx builds a CPU-class detector; cuda and dml keep their class but run where they can.
  struct Case {
    std::vector<std::string> providers;
    std::string backend, resolved, first_provider;
  };
  const Case cases[] = {
      {{"TensorrtExecutionProvider"}, "trt", "trt_onnx", "CPUExecutionProvider"},
      {{"CUDAExecutionProvider"}, "auto", "cuda", "CUDAExecutionProvider"},
      {{"DmlExecutionProvider"}, "dml", "dml", "DmlExecutionProvider"},
  };
  cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const auto& c : cases) {
    auto d = vt_anpr_detector_v17(
        "640p_fp32", c.backend, 0.25, 0.5,
        options_for(test_model("det_const_example_640.onnx"), nullptr, platform_with(c.providers)));
    EXPECT_EQ(d->backend(), c.resolved);
    const bool cpu_class = dynamic_cast<vt_anpr_detector_v17_cpu*>(d.get()) != nullptr;
    // A resolved "trt_onnx" gets the CPU class and must ask for the CPU provider first, even
    // though the TensorRT provider is listed.
    EXPECT_EQ(cpu_class, c.resolved == "trt_onnx") << c.resolved;
    // The class asked for its provider first; on this machine it could not start.
    std::vector<std::string> asked;
    // Skipped providers followed by active ones rebuild the order of the request. When CUDA cannot
    // start, the skipped part holds CUDA and the active part the CPU, giving CUDA, CPU. If it did
    // start, it would still be at the front.
    for (const auto& [name, why] : d->session()->skipped_providers()) asked.push_back(name);
    for (const auto& name : d->session()->providers()) asked.push_back(name);
    EXPECT_EQ(asked.front(), c.first_provider);
    EXPECT_EQ(d->session()->providers().back(), "CPUExecutionProvider");
    EXPECT_EQ(d->detector(image).size(), 1u);
  }
}

// ---- Console lines ----------------------------------------------------------------------------

TEST(DetectorVerbose, LinesFollowTheLevel) {
  const std::string file = test_model("det_const_example_640.onnx");
  // Builds a detector under the given level and returns what it printed. The environment is set
  // before construction, and the returned detector is dropped at once, so only output from
  // building and destroying it is captured. The split keeps lines that end in a newline; a
  // trailing fragment without one would be lost.
  auto lines_for = [&](const char* level, const char* backend, const std::vector<std::string>& providers) {
    ScopedEnv env("VANTORIA_VERBOSE", level);
    testing::internal::CaptureStdout();
    vt_anpr_detector_v17("v17_640p_fp32", backend, 0.25, 1, options_for(file, nullptr, platform_with(providers)));
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(out.substr(start, end - start));
    return lines;
  };
  // Unset, zero, non-numeric, negative and empty levels all keep the console silent. The cast
  // gives the list a single element type, which a bare nullptr would prevent.
  for (const char* quiet : {static_cast<const char*>(nullptr), "0", "yes", "-3", ""})
    EXPECT_TRUE(lines_for(quiet, "cpu", {}).empty()) << (quiet ? quiet : "unset");

  // Blanks around the number are tolerated. The lines show the resolved backend in upper case, not
  // the requested "trt", and the stem line follows that choice with the plain ONNX stem.
  auto lines = lines_for(" 2 ", "trt", {"TensorrtExecutionProvider"});
  const std::string on = "\x1b[92m[DETECTOR-V17] ", off = "\x1b[0m";
  const std::vector<std::string> expected_start{"Initializing Vantoria ANPR Detector v17",
                                                "Model: v17_640p_fp32",
                                                "Backend: TRT_ONNX",
                                                "Precision: fp32",
                                                "Confidence threshold: 0.25",
                                                "IoU threshold: 1",
                                                "Downloading model: 640p_fp32"};
  ASSERT_EQ(lines.size(), 11u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind(on, 0), 0u) << lines[i];
    ASSERT_TRUE(lines[i].ends_with(off)) << lines[i];
    // Removes the colour prefix and the reset suffix, both just asserted, so the comparisons below
    // deal with plain text.
    lines[i] = lines[i].substr(on.size(), lines[i].size() - on.size() - off.size());
  }
  for (std::size_t i = 0; i < expected_start.size(); ++i) EXPECT_EQ(lines[i], expected_start[i]);
  EXPECT_TRUE(lines[7].starts_with("Model downloaded in ") && lines[7].ends_with(" seconds")) << lines[7];
  EXPECT_EQ(lines[8], "Initializing TRT_ONNX backend...");
  EXPECT_TRUE(lines[9].starts_with("Backend initialized in ") && lines[9].ends_with(" seconds")) << lines[9];
  EXPECT_EQ(lines[10], "Model ready for inference");

  // This is one more than the largest 32-bit signed integer. The overflow must reach the caller
  // under its own type and not as the fixed load message.
  ScopedEnv env("VANTORIA_VERBOSE", "2147483648");
  EXPECT_THROW(vt_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, options_for(file)), OverflowError);
}

// ---- TensorRT class over a fake runtime -------------------------------------------------------

namespace {

// Shared by all the fakes through shared_ptr, so a destructor can still log after the test has
// dropped its detector. `add` locks because runs may come from several threads; tests read
// `events` without the lock, so they must do so only when no other thread is still running.
struct TrtLog {
  std::vector<std::string> events;
  std::mutex mutex;
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Device memory is host memory here; addresses are real pointers.
class FakeBuffer : public tensorrt::DeviceBuffer {
 public:
  // The body uses the member `log_` because the parameter of nearly the same name has already been
  // moved from.
  FakeBuffer(std::size_t bytes, std::shared_ptr<TrtLog> log) : bytes_(bytes), memory_(bytes), log_(std::move(log)) {
    log_->add("alloc " + std::to_string(bytes));
  }
  ~FakeBuffer() override { log_->add("free " + std::to_string(bytes_)); }
  std::uint64_t address() const override { return reinterpret_cast<std::uint64_t>(memory_.data()); }

 private:
  std::size_t bytes_;
  std::vector<std::uint8_t> memory_;
  std::shared_ptr<TrtLog> log_;
};

// Copies complete immediately and are not logged, so in the event list only synchronize and
// destruction stand for the stream.
class FakeStream : public tensorrt::Stream {
 public:
  explicit FakeStream(std::shared_ptr<TrtLog> log) : log_(std::move(log)) {}
  ~FakeStream() override { log_->add("stream destroyed"); }
  // A recognisable value: it reappears as "stream 42" in the execute events, which shows that the
  // detector passed its own stream to the engine.
  std::uint64_t handle() const override { return 42; }
  void copy_to_device(tensorrt::DeviceBuffer& dst, const void* src, std::size_t bytes) override {
    std::memcpy(reinterpret_cast<void*>(dst.address()), src, bytes);
  }
  void copy_to_host(void* dst, const tensorrt::DeviceBuffer& src, std::size_t bytes) override {
    std::memcpy(dst, reinterpret_cast<const void*>(src.address()), bytes);
  }
  void synchronize() override { log_->add("sync"); }

 private:
  std::shared_ptr<TrtLog> log_;
};

// Each flag turned off makes the matching call report that it does not exist.
// ExecutionFormsFallBackInOrder fills this struct by position, so the order of the fields must not
// change without changing that test.
struct FakeEngineTraits {
  bool named_addresses = true, v3 = true, v2 = true, v1 = true, context = true;
  std::vector<tensorrt::TensorDesc> tensors;
};

// Writes one row (0.5, 0.5, 0.1, 0.05, 0.9) into the output buffer, the rest zero.
class FakeContext : public tensorrt::ExecutionContext {
 public:
  FakeContext(FakeEngineTraits traits, std::shared_ptr<TrtLog> log)
      : traits_(std::move(traits)), log_(std::move(log)) {}
  ~FakeContext() override { log_->add("context destroyed"); }
  bool set_tensor_address(const std::string& name, std::uint64_t address) override {
    if (!traits_.named_addresses) return false;
    addresses_[name] = address;
    return true;
  }
  bool execute_async_v3(std::uint64_t stream) override {
    if (!traits_.v3) return false;
    // The third form takes no bindings and relies on addresses set earlier by name. Without an
    // address for "output", at() throws instead of writing to a wrong place.
    run("v3", stream, addresses_.at("output"));
    return true;
  }
  bool execute_async_v2(const std::vector<std::uint64_t>& bindings, std::uint64_t stream) override {
    if (!traits_.v2) return false;
    // Bindings follow the order of the engine's tensors, input first, so index 1 is the output.
    run("v2", stream, bindings.at(1));
    return true;
  }
  bool execute_async(int batch, const std::vector<std::uint64_t>& bindings, std::uint64_t stream) override {
    if (!traits_.v1) return false;
    run("v1 batch " + std::to_string(batch), stream, bindings.at(1));
    return true;
  }

 private:
  void run(const std::string& form, std::uint64_t stream, std::uint64_t output) {
    // fetch_add returns the count before this run, so a value above zero means another run is
    // still inside. The short sleep below widens that window, making calls that are not serialised
    // likely to be noticed.
    if (log_->in_flight.fetch_add(1) > 0) ++log_->overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The initialiser zeroes the other 245 floats, so the remaining 49 rows have score 0 and fall
    // below the threshold. All 1000 bytes are copied every time, so the output buffer must be at
    // least that large.
    float rows[250] = {0.5f, 0.5f, 0.1f, 0.05f, 0.9f};
    std::memcpy(reinterpret_cast<void*>(output), rows, sizeof rows);
    log_->add("execute " + form + " stream " + std::to_string(stream));
    log_->in_flight.fetch_sub(1);
  }
  FakeEngineTraits traits_;
  std::shared_ptr<TrtLog> log_;
  std::map<std::string, std::uint64_t> addresses_;
};

class FakeEngine : public tensorrt::Engine {
 public:
  FakeEngine(FakeEngineTraits traits, std::shared_ptr<TrtLog> log) : traits_(std::move(traits)), log_(std::move(log)) {}
  ~FakeEngine() override { log_->add("engine destroyed"); }
  std::unique_ptr<tensorrt::ExecutionContext> create_execution_context() override {
    // Models an engine that loads but cannot provide a context. The detector has to cope with the
    // null.
    if (!traits_.context) return nullptr;
    return std::make_unique<FakeContext>(traits_, log_);
  }
  std::vector<tensorrt::TensorDesc> io_tensors() const override { return traits_.tensors; }

 private:
  FakeEngineTraits traits_;
  std::shared_ptr<TrtLog> log_;
};

class FakeTrtRuntime : public tensorrt::Runtime {
 public:
  FakeTrtRuntime(FakeEngineTraits traits, std::shared_ptr<TrtLog> log)
      : traits_(std::move(traits)), log_(std::move(log)) {}
  std::unique_ptr<tensorrt::Engine> deserialize_cuda_engine(std::span<const std::uint8_t> data) override {
    // Only the exact bytes "ENGINE" load. Anything else returns null, the fake's way of reporting
    // a file that is not an engine.
    if (std::string(data.begin(), data.end()) != "ENGINE") return nullptr;
    return std::make_unique<FakeEngine>(traits_, log_);
  }
  std::unique_ptr<tensorrt::DeviceBuffer> allocate(std::size_t bytes) override {
    return std::make_unique<FakeBuffer>(bytes, log_);
  }
  std::unique_ptr<tensorrt::Stream> create_stream() override { return std::make_unique<FakeStream>(log_); }

 private:
  FakeEngineTraits traits_;
  std::shared_ptr<TrtLog> log_;
};

// The input is listed before the output, which the binding index in FakeContext depends on. The
// output holds 1 * 50 * 5 = 250 values.
std::vector<tensorrt::TensorDesc> engine_tensors(std::int64_t size) {
  return {{"images", true, {1, 3, size, size}}, {"output", false, {1, 50, 5}}};
}

// The process id keeps test processes running side by side apart; within one process the name has
// to be unique. The stream is a temporary, so the file is flushed and closed before the path is
// returned.
std::string write_temp(const std::string& name, const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / ("vt-detector-test-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// Owns the log and the temporary engine files, and deletes the files when it goes out of scope.
// File numbering restarts at 0 in each setup, so two setups alive in one process would write to
// the same path.
struct TrtSetup {
  std::shared_ptr<TrtLog> log = std::make_shared<TrtLog>();
  std::shared_ptr<std::string> asked = std::make_shared<std::string>();
  std::vector<std::string> files;
  ~TrtSetup() {
    for (const auto& f : files) fs::remove(f);
  }
  DetectorOptions options(FakeEngineTraits traits, const std::string& model_bytes = "ENGINE") {
    auto runtime = std::make_shared<FakeTrtRuntime>(std::move(traits), log);
    files.push_back(write_temp("engine" + std::to_string(files.size()), model_bytes));
    return options_for(files.back(), asked, platform_with({}, runtime));
  }
};

}  // namespace

TEST(DetectorTensorRt, RunsTheEngineWithItsBuffers) {
  for (std::int64_t size : {320, 640}) {
    TrtSetup s;
    FakeEngineTraits traits;
    traits.tensors = engine_tensors(size);
    const std::string model = size == 320 ? "320p_fp32" : "640p_fp32";
    {
      // The inner block destroys the detector before the log is compared, so the teardown events
      // are part of the expected list.
      auto d = vt_anpr_detector_v17(model, "trt", 0.25, 0.5, s.options(traits));
      auto* trt = dynamic_cast<vt_anpr_detector_v17_trt*>(d.get());
      ASSERT_NE(trt, nullptr);
      EXPECT_EQ(*s.asked, std::to_string(size) + "p_trt_fp16");
      // The reported precision is still the one the caller asked for, although the engine file
      // requested is the fp16 one.
      EXPECT_EQ(d->precision(), "fp32");
      EXPECT_EQ(trt->output_size(), 250);
      EXPECT_EQ(d->session(), nullptr);
      cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
      EXPECT_EQ(to_json(d->detector(image)).dump(),
                R"([{"bbox":[864.0,513.0,1056.0,567.0],"score":0.8999999761581421,"class":"license_plate"}])");
    }
    // The input takes three channels of four-byte floats, 12 bytes per pixel: 1228800 bytes for
    // 320 and 4915200 for 640. The output takes 250 * 4 = 1000. On destruction the stream is
    // synchronised before the buffers are freed, so no queued work can still refer to them, and
    // the context goes before the engine that created it.
    const std::vector<std::string> expected{"alloc " + std::to_string(size * size * 12), "alloc 1000",
                                            "execute v3 stream 42", "sync",
                                            // destruction
                                            "sync", "free " + std::to_string(size * size * 12), "free 1000",
                                            "context destroyed", "engine destroyed", "stream destroyed"};
    EXPECT_EQ(s.log->events, expected) << size;
  }
}

TEST(DetectorTensorRt, ExecutionFormsFallBackInOrder) {
  struct Case {
    bool named, v3, v2, v1, context;
    std::string ran;  // empty: no form exists
  };
  // The forms are tried from v3 down to v1, and a false return moves on to the next. In the fourth
  // case the names bind but no form will run, which must end in the same error as having no
  // context.
  const Case cases[] = {
      {true, true, true, true, true, "execute v3 stream 42"},
      {false, false, true, true, true, "execute v2 stream 42"},
      {false, false, false, true, true, "execute v1 batch 1 stream 42"},
      {true, false, false, false, true, ""},
      {true, true, true, true, false, ""},  // no context: binding ends silently, every run fails
  };
  for (const auto& c : cases) {
    TrtSetup s;
    FakeEngineTraits traits{c.named, c.v3, c.v2, c.v1, c.context, engine_tensors(640)};
    // Construction succeeds in every case, including those without a usable form; the failure
    // appears only when an image is processed.
    auto d = vt_anpr_detector_v17("640p_fp32", "trt", 0.25, 0.5, s.options(traits));
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    if (c.ran.empty()) {
      try {
        d->detector(image);
        ADD_FAILURE() << "ran without an execution form";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to execute TensorRT inference - no compatible API found");
      }
      EXPECT_THROW(d->detector(image), RuntimeError);  // still usable, still failing the same way
    } else {
      EXPECT_EQ(d->detector(image).size(), 1u);
      EXPECT_NE(std::find(s.log->events.begin(), s.log->events.end(), c.ran), s.log->events.end()) << c.ran;
    }
  }
}

TEST(DetectorTensorRt, UnusableEnginesFailTheLoad) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<tensorrt::TensorDesc> tensors;
  };
  // Each engine breaks one condition of a 640 detector. The oversized output, for instance,
  // declares 1 * 100 * 5 = 500 values where the buffer holds 250, so accepting it would let a run
  // write past the end.
  const Case cases[] = {
      {"an ONNX file is no engine", "not an engine", engine_tensors(640)},
      {"input of the other size", "ENGINE", engine_tensors(320)},
      {"output larger than its buffer", "ENGINE", {{"images", true, {1, 3, 640, 640}}, {"output", false, {1, 100, 5}}}},
      {"no input", "ENGINE", {{"output", false, {1, 50, 5}}}},
  };
  for (const auto& c : cases) {
    TrtSetup s;
    FakeEngineTraits traits;
    traits.tensors = c.tensors;
    EXPECT_EQ(load_error([&] { vt_anpr_detector_v17("640p_fp32", "trt", 0.25, 0.5, s.options(traits, c.bytes)); }),
              "Model load failed (dv17)")
        << c.what;
    // Nothing was allocated, or what was is gone.
    int allocs = 0, frees = 0;
    for (const auto& e : s.log->events) {
      // starts_with yields a bool, which adds 0 or 1. Equal totals mean that a load failing
      // halfway released what it had allocated.
      allocs += e.starts_with("alloc");
      frees += e.starts_with("free");
    }
    EXPECT_EQ(allocs, frees) << c.what;
  }
  // Without TensorRT the class cannot start.
  std::string engine = write_temp("engine-no-trt", "ENGINE");
  // The class is constructed directly because the factory would resolve "trt" to the CPU on a
  // platform without TensorRT. The file holds the bytes the fake accepts, which leaves the missing
  // runtime as the reason for the failure.
  EXPECT_EQ(load_error([&] { vt_anpr_detector_v17_trt("640p", "trt", "auto", 0.25, 0.5, options_for(engine)); }),
            "Model load failed (dv17)");
  fs::remove(engine);
}

TEST(DetectorTensorRt, SharedDetectorSerialisesCalls) {
  TrtSetup s;
  FakeEngineTraits traits;
  traits.tensors = engine_tensors(320);
  auto d = vt_anpr_detector_v17("320p_fp32", "trt", 0.25, 0.5, s.options(traits));
  cv::Mat image(120, 160, CV_8UC3, cv::Scalar(1, 2, 3));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      // Eighty calls go through one detector with a single stream and one pair of buffers. Each
      // fake run writes the same row, so a correct box count alone would not prove exclusion; the
      // overlap counter does that.
      for (int i = 0; i < 5; ++i)
        if (d->detector(image).size() != 1u) ++wrong;
    });
  // All threads must have finished before the counters are read, and before the detector and image
  // they capture by reference are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(s.log->overlaps.load(), 0);
}
