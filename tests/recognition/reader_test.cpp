/*
 * Checks the reader from the arithmetic up: first decoding and provider choice on plain numbers,
 * then whole readers loaded from small generated models. The loading tests share a fixture that
 * points the program at a temporary home through environment variables and redirects console
 * output into vectors. A test must install its files before it builds a reader, because the
 * constructor looks them up, checks them and sets the region. Images then go through predict,
 * either directly on the reader or through a role that wraps it. Since the environment and the
 * console hooks are process-wide, tests using this fixture must not run side by side in one
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "recognition/reader.hpp"
#include "recognition/reader_factory.hpp"
#include "recognition/reader_role.hpp"
#include "support/test_files.hpp"

using namespace vantoria;
using namespace vantoria::recognition;
namespace fs = std::filesystem;

namespace {

// The null check has to come before the return, because building a path from a null pointer is
// undefined. A missing variable therefore fails the test with a clear message instead of skipping
// it.
fs::path models_dir() {
  const char* dir = std::getenv("VT_TEST_MODELS");
  if (dir == nullptr) throw std::runtime_error("VT_TEST_MODELS is not set");
  return dir;
}

// Binary mode keeps the bytes exactly as stored, which matters because install_bytes records the
// size and hash of what is returned here.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
  files::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// Height comes before width, as in the cv::Mat constructor, and the colour is in blue, green, red
// order, so {0, 0, 255} is red.
cv::Mat solid(int h, int w, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

// A data home in a temporary folder whose model folder holds the reader files and a manifest
// that vouches for them, so the reader finds them without any network.
class ReaderHome : public ::testing::Test {
 protected:
  test::TempDir tmp{"vt-reader"};
  fs::path home;
  // Filled by the hooks set in SetUp: one entry per warning here, one per written console line in
  // the vector below. Tests that build several readers clear them between steps.
  std::vector<std::string> warnings;
  std::vector<std::string> lines;

  void SetUp() override {
    home = tmp.path();
    ::setenv("VANTORIA_ANPR_HOME", home.c_str(), 1);
    // Nothing may be fetched: an address nobody answers.
    ::setenv("VANTORIA_ANPR_STORE_URL", "https://127.0.0.1:9/data/v17/", 1);
    ::unsetenv("VANTORIA_VERBOSE");
    // Both hooks capture this fixture by pointer, so they must not outlive it.
    console::set_warner([this](const std::string& t) { warnings.push_back(t); });
    console::set_writer([this](std::string_view l) { lines.emplace_back(l); });
  }

  void TearDown() override {
    // Empty hooks replace the lambdas before the fixture is destroyed; otherwise a later message
    // would write into freed vectors.
    console::set_warner({});
    console::set_writer({});
    ::unsetenv("VANTORIA_ANPR_HOME");
    ::unsetenv("VANTORIA_ANPR_STORE_URL");
    ::unsetenv("VANTORIA_VERBOSE");
  }

  // Writes one model and configuration pair under the given name, together with a manifest entry
  // for each file. The size and hash come from the same bytes that are written, so even
  // deliberately broken content matches its record. Installing the same name again replaces both
  // files and both entries.
  void install_bytes(const std::string& model, const std::string& config, const std::string& name = "fp32") {
    const fs::path folder = home / "models" / "v17";
    fs::create_directories(folder);
    const std::string model_file = "vantoria_anpr_r_v17_" + name + ".dat";
    const std::string config_file = "vantoria_anpr_r_v17_" + name + "_config.dat";
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before anything reads it.
    std::ofstream(folder / model_file, std::ios::binary) << model;
    std::ofstream(folder / config_file, std::ios::binary) << config;
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    const fs::path existing = folder / "manifest.json";
    // Starting from the existing manifest keeps the entries of other names installed earlier in
    // the same test. It must be read before the write below, which truncates the file.
    if (fs::exists(existing)) manifest = nlohmann::ordered_json::parse(read_bytes(existing));
    manifest[model_file] = {{"size", model.size()}, {"sha256", sha256_of(model)}, {"gen", 1}};
    manifest[config_file] = {{"size", config.size()}, {"sha256", sha256_of(config)}, {"gen", 1}};
    std::ofstream(existing, std::ios::binary) << manifest.dump();
  }

  void install(const std::string& model, const std::string& config, const std::string& name = "fp32") {
    install_bytes(read_bytes(models_dir() / model), read_bytes(models_dir() / config), name);
  }

  // Turns the outcome of a load into a string that can be compared. A RuntimeError gives its bare
  // text, any other standard exception gets a prefix so that the wrong type cannot pass for the
  // right one, and a successful load gives "no error".
  std::string runtime_error_of(const std::string& model, const std::string& region = "univ") {
    try {
      vt_anpr_ocr_v17(model, region);
    } catch (const RuntimeError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return "no error";
  }
};

// The region list as warnings print it, with quotes and brackets. It has to match the tokens that
// the constant model's configuration offers, in the same order.
const std::string kConstAvailable = "['eu', 'eude', 'eufr', 'southamerica', 'uk', 'ukgg', 'ukuk', 'univ']";

}  // namespace

// ---- decoding ----------------------------------------------------------------------------

TEST(ReaderDecode, ConfidenceTruncatesTheWidenedProduct) {
  // The value is about 0.56999999, so the product in double precision is about 56.999999 and
  // truncates to 56. Multiplying in single precision would round to exactly 57 first.
  EXPECT_EQ(confidence_percent(0.57f), 56);  // the nearest single-precision value lies below 0.57
  EXPECT_EQ(confidence_percent(1.0f), 100);
  EXPECT_EQ(confidence_percent(0.0f), 0);
  // 99.9999 must not be rounded up: 100 is kept for a product that really reaches it.
  EXPECT_EQ(confidence_percent(0.999999f), 99);
  // NaN has no integer value and converting it would be undefined, so it has to be refused before
  // the cast.
  EXPECT_THROW(confidence_percent(std::numeric_limits<float>::quiet_NaN()), ValueError);
}

TEST(ReaderDecode, Rules) {
  // The scores go through a softmax: two zeros in a row share the probability as 0.5 each, a lone
  // zero gets 1, and exp(-10000) underflows to 0.
  const float L = -1.0e4f;  // a score whose probability is exactly 0
  const std::vector<std::string> vocab{"<pad>", "<s>", "<unk>", "</s>", "A", "B"};
  const IndexList all{0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> scores;  // T rows of C
    IndexList allowed;
    std::vector<std::string> vocab;
    ReadingPair expected;
  };
  // The confidence is a product over positions, not a mean. In the skip case the first row ties
  // indices 1 and 4, the lower one wins with 0.5 and adds no text, then B follows with 1.0, giving
  // 50 where a mean would give 75. Masking removes forbidden indices and rescales: A and B at 0.5
  // each with only 5 allowed leave B at 1.0. In the case without a stop, index 3 is masked out, so
  // both rows are read and the text is "AB".
  const std::vector<Case> cases{
      {"certain A then stop", {{L, L, L, L, 0, L}, {L, L, L, 0, L, L}}, all, vocab, {"A", 100}},
      {"stop first with two equal choices", {{L, L, L, 0, 0, L}, {L, L, L, L, 0, L}}, all, vocab, {"", 50}},
      {"a skip adds no character but halves", {{L, 0, L, L, 0, L}, {L, L, L, L, L, 0}}, all, vocab, {"B", 50}},
      {"ties take the first index", {{L, L, L, L, 0, 0}}, all, vocab, {"A", 50}},
      {"mask renormalises", {{L, L, L, L, 0, 0}}, {5}, vocab, {"B", 100}},
      {"all-zero mask falls back to unmasked", {{L, L, L, L, 0, L}}, {5}, vocab, {"A", 100}},
      {"empty allowed list falls back", {{L, L, L, L, L, 0}}, {}, vocab, {"B", 100}},
      {"allowed indices at or above C ignored", {{L, L, L, L, 0, 0}}, {5, 6, 99, -1}, vocab, {"B", 100}},
      {"no stop runs through all positions", {{L, L, L, 0, 0, L}, {L, L, L, 0, L, 0}}, {4, 5}, vocab, {"AB", 100}},
      {"indices beyond the vocabulary are dropped",
       {{L, L, L, L, L, 0}, {L, L, L, L, 0, L}},
       all,
       {"<pad>", "<s>", "<unk>", "</s>", "A"},
       {"A", 100}},
  };
  for (const auto& c : cases) {
    // decode_reading takes a bare pointer with the two dimensions, so the rows are laid end to
    // end. The class count is read from the first row, which means that the rows of a case must
    // all have the same length.
    std::vector<float> flat;
    for (const auto& row : c.scores) flat.insert(flat.end(), row.begin(), row.end());
    const auto t = static_cast<std::int64_t>(c.scores.size()), cl = static_cast<std::int64_t>(c.scores[0].size());
    EXPECT_EQ(decode_reading(flat.data(), t, cl, c.allowed, c.vocab), c.expected) << c.name;
  }
}

// NaN compares false with everything, so picking the largest score would give an arbitrary index.
// The expected result is an error rather than a reading.
TEST(ReaderDecode, NanScoresAreRefused) {
  const std::vector<float> scores{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  EXPECT_THROW(decode_reading(scores.data(), 1, 4, {0, 1, 2, 3}, {"a", "b", "c", "d"}), ValueError);
}

// The word is matched exactly: "cpu" and "dml" have their own lists, while "CPU", "trt" and
// "directml" give the same list as "auto". The preferred order is then cut down to what is
// available, so "cuda" on a machine with only the CPU provider yields just that one.
TEST(ReaderProviders, ByBackendWord) {
  const std::vector<std::string> all{"TensorrtExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider",
                                     "CPUExecutionProvider"};
  const std::vector<std::string> cpu_only{"CPUExecutionProvider"};
  const std::string C = "CPUExecutionProvider", G = "CUDAExecutionProvider", D = "DmlExecutionProvider";
  struct Case {
    const char* backend;
    // A reference, so each case must name a vector that outlives the table; a temporary list would
    // be gone before the loop reads it.
    const std::vector<std::string>& available;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"cpu", all, {C}},       {"dml", all, {D, C}},    {"dml", cpu_only, {C}},  {"auto", all, {G, D, C}},
      {"cuda", cpu_only, {C}}, {"CPU", all, {G, D, C}}, {"trt", all, {G, D, C}}, {"directml", all, {G, D, C}},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_providers(c.backend, c.available), c.expected) << c.backend;
}

// ---- reading with generated models -------------------------------------------------------

TEST_F(ReaderHome, ReadsTheConstantModelPerRegion) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "Germany");
  EXPECT_EQ(reader->current_region(), "eude");
  EXPECT_EQ(reader->provider(), "CPUExecutionProvider");
  EXPECT_EQ(reader->available_regions(),
            (std::vector<std::string>{"eu", "eude", "eufr", "southamerica", "uk", "ukgg", "ukuk", "univ"}));
  const cv::Mat img = solid(20, 60, {10, 20, 30});
  // The same image is read three times below, so the changes in text and confidence come from the
  // region alone.
  EXPECT_EQ(reader->predict(img), (ReadingPair{"AB12", 92}));

  reader->set_region("univ");
  EXPECT_EQ(reader->current_region(), "univ");
  EXPECT_EQ(reader->predict(img), (ReadingPair{"AB12", 33}));

  reader->set_region("France");
  EXPECT_EQ(reader->current_region(), "eufr");
  EXPECT_EQ(reader->predict(img), (ReadingPair{"CD34", 24}));
  // Known region names must not warn, and without the verbose variable nothing is written to the
  // console.
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(lines.empty());
}

// The truncation to 56 from the decoding test, checked here through a real model run, where the
// probability arrives in single precision.
TEST_F(ReaderHome, SinglePrecisionProductNearest057Gives56) {
  install("reader_057.onnx", "reader_config_057.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  EXPECT_EQ(reader->predict(solid(8, 8, {0, 0, 0})), (ReadingPair{"A", 56}));
}

TEST_F(ReaderHome, AListIsReadInOneRunInInputOrder) {
  install("reader_affine.onnx", "reader_config_affine.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  // The two images differ in size on purpose: a list may mix shapes, and each image must be
  // brought to the model's input size on its own.
  const cv::Mat red = solid(24, 80, {0, 0, 255}), blue = solid(40, 40, {255, 0, 0});
  const auto pairs = reader->predict(std::vector<cv::Mat>{red, blue});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "R");
  EXPECT_EQ(pairs[1].first, "B");
  EXPECT_EQ(pairs[0].second, pairs[1].second);
  EXPECT_GT(pairs[0].second, 80);
  const auto reversed = reader->predict(std::vector<cv::Mat>{blue, red, blue});
  ASSERT_EQ(reversed.size(), 3u);
  EXPECT_EQ(reversed[0].first, "B");
  EXPECT_EQ(reversed[1].first, "R");
  // Reading an image alone must give the same text and confidence as reading it within a list.
  EXPECT_EQ(reader->predict(red), pairs[0]);
}

TEST_F(ReaderHome, EmptyListAnswersWithoutRunningTheModel) {
  // The configuration's input size does not fit the model, so any run would fail.
  auto config = nlohmann::ordered_json::parse(read_bytes(models_dir() / "reader_config.json"));
  config["input_size"] = {16, 16};
  install_bytes(read_bytes(models_dir() / "reader_const.onnx"), config.dump());
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  EXPECT_TRUE(reader->predict(std::vector<cv::Mat>{}).empty());
  // Shows that the mismatch really does break a run. Without this check, the empty result above
  // would prove nothing about the model being left alone.
  EXPECT_ANY_THROW(reader->predict(solid(8, 8, {0, 0, 0})));
}

TEST_F(ReaderHome, BadImagesFailAndLeaveTheReaderUsable) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  // A wrong channel count or an empty image is a ValueError, while a wrong element type, here
  // float, is a TypeError.
  EXPECT_THROW(reader->predict(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0))), ValueError);
  EXPECT_THROW(reader->predict(cv::Mat(10, 10, CV_8UC4, cv::Scalar(0))), ValueError);
  EXPECT_THROW(reader->predict(cv::Mat()), ValueError);
  EXPECT_THROW(reader->predict(cv::Mat(10, 10, CV_32FC3, cv::Scalar(0))), TypeError);
  // One bad image refuses the whole list, even when a good one comes before it.
  EXPECT_THROW(reader->predict(std::vector<cv::Mat>{solid(4, 4, {0, 0, 0}), cv::Mat()}), ValueError);
  EXPECT_EQ(reader->predict(solid(4, 4, {0, 0, 0})), (ReadingPair{"AB12", 33}));
}

TEST_F(ReaderHome, ACropViewReadsAsItsCopy) {
  install("reader_affine.onnx", "reader_config_affine.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  cv::Mat frame = solid(60, 120, {255, 0, 0});
  // The red patch fills exactly the area that is cropped next. A row of the crop holds 150 bytes
  // but the next row starts 360 bytes later, so code that treated the view as one block would take
  // in blue pixels and miss the "R".
  frame(cv::Rect(40, 10, 50, 30)).setTo(cv::Scalar(0, 0, 255));
  const cv::Mat view = frame(cv::Rect(40, 10, 50, 30));
  // Guards the test itself: with a continuous view the comparison below would no longer cover the
  // row step.
  ASSERT_FALSE(view.isContinuous());
  EXPECT_EQ(reader->predict(view), reader->predict(view.clone()));
  EXPECT_EQ(reader->predict(view).first, "R");
  ReaderV17Role role(reader);
  const Reading r = role.predict(view);
  // Text and confidence are variants in a Reading; std::get throws if the role stored another
  // alternative.
  EXPECT_EQ(std::get<std::string>(r.text), "R");
  EXPECT_TRUE(std::holds_alternative<long long>(r.confidence));
}

// In the pipeline's reader role, grey and four-channel images are read as their RGB
// conversions (grey spread over three channels, alpha dropped) instead of being refused.
TEST_F(ReaderHome, RoleReadsGreyAndFourChannelImagesAsConverted) {
  install("reader_affine.onnx", "reader_config_affine.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  cv::Mat frame = solid(60, 120, {255, 0, 0});
  frame(cv::Rect(40, 10, 50, 30)).setTo(cv::Scalar(0, 0, 255));
  cv::Mat grey, with_alpha, grey_as_colour;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frame, with_alpha, cv::COLOR_BGR2BGRA);
  // The expected reading of a grey image is that of the same grey copied into three equal
  // channels.
  cv::cvtColor(grey, grey_as_colour, cv::COLOR_GRAY2BGR);
  const cv::Rect plate(40, 10, 50, 30);
  ReaderV17Role role(reader);
  // One batch mixes a one-channel and a four-channel crop, so the conversion has to happen per
  // image and not once for the list.
  const std::vector<Reading> read = role.predict_batch({grey(plate), with_alpha(plate)});
  const std::vector<Reading> expected = role.predict_batch({grey_as_colour(plate), frame(plate)});
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::get<std::string>(read[i].text), std::get<std::string>(expected[i].text)) << i;
    EXPECT_EQ(std::get<long long>(read[i].confidence), std::get<long long>(expected[i].confidence)) << i;
  }
  EXPECT_EQ(std::get<std::string>(read[1].text), "R");
  EXPECT_EQ(std::get<std::string>(role.predict(with_alpha).text), std::get<std::string>(role.predict(frame).text));
  // The reader itself still takes three channels only.
  EXPECT_THROW(reader->predict(grey), ValueError);
}

TEST_F(ReaderHome, RoleWithItsOwnRegion) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "de");
  // A role given a choice keeps to it, while a role built without one uses the reader's current
  // region. That is why the same image reads "CD34" here and "AB12" on the next line.
  ReaderV17Role france(reader, reader->select_region("fr"));
  EXPECT_EQ(std::get<std::string>(france.predict(solid(4, 4, {0, 0, 0})).text), "CD34");
  EXPECT_EQ(std::get<std::string>(ReaderV17Role(reader).predict(solid(4, 4, {0, 0, 0})).text), "AB12");
  EXPECT_EQ(reader->current_region(), "eude");
}

TEST_F(ReaderHome, RoleReadsAllCropsInOneRunAsOneByOne) {
  install("reader_affine.onnx", "reader_config_affine.json");
  auto reader = vt_anpr_ocr_v17("fp32", "univ");
  cv::Mat frame = solid(60, 160, {255, 0, 0});
  frame(cv::Rect(60, 0, 50, 60)).setTo(cv::Scalar(0, 0, 255));
  // The crops differ in size and overlap. The third spans columns 50 to 79 and so mixes 10 blue
  // columns with 20 red ones, and the last is a separate image outside the frame.
  const std::vector<cv::Mat> crops = {frame(cv::Rect(0, 0, 40, 20)), frame(cv::Rect(60, 10, 50, 30)),
                                      frame(cv::Rect(50, 5, 30, 50)), solid(4, 4, {0, 255, 0})};
  // Runs the same comparison for a role that uses the reader's own region and for one with a
  // choice of its own.
  for (ReaderV17Role role : {ReaderV17Role(reader), ReaderV17Role(reader, reader->select_region("fr"))}) {
    ASSERT_TRUE(role.is_batch());
    const std::vector<Reading> batch = role.predict_batch(crops);
    ASSERT_EQ(batch.size(), crops.size());
    for (std::size_t i = 0; i < crops.size(); ++i) {
      const Reading one = role.predict(crops[i]);
      EXPECT_EQ(std::get<std::string>(batch[i].text), std::get<std::string>(one.text)) << i;
      EXPECT_EQ(std::get<long long>(batch[i].confidence), std::get<long long>(one.confidence)) << i;
    }
    EXPECT_TRUE(role.predict_batch({}).empty());
  }
}

TEST_F(ReaderHome, UnknownRegionWarnsAndFallsBackToUniv) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "Germany");
  reader->set_region("Atlantis");
  ASSERT_EQ(warnings.size(), 1u);
  // The message shows the word as given and the lower-case token it resolved to.
  EXPECT_EQ(warnings[0],
            "[OCR-V17] Region 'Atlantis' (resolved: 'atlantis') not available in this model. Falling back to 'univ' "
            "(all 12 chars). Available: " +
                kConstAvailable);
  EXPECT_EQ(reader->current_region(), "univ");
  EXPECT_EQ(reader->predict(solid(4, 4, {0, 0, 0})), (ReadingPair{"AB12", 33}));

  // At construction the stored token stands for the word; the load does not fail for it.
  warnings.clear();
  auto other = vt_anpr_ocr_v17("fp32", "Poland");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 can only match at the very start, so this is a prefix test. The word
  // shown is already the token 'eupl', not "Poland".
  EXPECT_EQ(warnings[0].rfind("[OCR-V17] Region 'eupl' (resolved: 'eupl') not available", 0), 0u) << warnings[0];
  EXPECT_EQ(other->current_region(), "univ");

  // The empty word resolves to the empty token; a control character is written escaped.
  warnings.clear();
  reader->set_region("");
  reader->set_region("x\ny");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("[OCR-V17] Region '' (resolved: '') not available", 0), 0u);
  // The doubled backslash stands for a backslash followed by n in the output, so the message stays
  // on one line.
  EXPECT_EQ(warnings[1].rfind("[OCR-V17] Region 'x\\ny' (resolved: 'x\\ny') not available", 0), 0u);
}

TEST_F(ReaderHome, NativeWarningsAreOneStderrLinePerText) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "de");
  // Removing the fixture's hook brings back the built-in output to stderr, which is what this test
  // captures.
  console::set_warner({});
  ::testing::internal::CaptureStderr();
  // Three calls give two lines, because a text that was already shown is not repeated. The
  // resolved token drops the hyphens.
  reader->set_region("zz-native-1");
  reader->set_region("zz-native-1");
  reader->set_region("zz-native-2");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "UserWarning: [OCR-V17] Region 'zz-native-1' (resolved: 'zznative1') not available in this model. "
            "Falling back to 'univ' (all 12 chars). Available: " +
                kConstAvailable +
                "\n"
                "UserWarning: [OCR-V17] Region 'zz-native-2' (resolved: 'zznative2') not available in this model. "
                "Falling back to 'univ' (all 12 chars). Available: " +
                kConstAvailable + "\n");
}

TEST_F(ReaderHome, AThrowingWarningHookLeavesTheRegionUnchanged) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "de");
  // The hook's exception must reach the caller of set_region. The reader then stays on eude
  // instead of having moved to the univ fallback without a report.
  console::set_warner([](const std::string&) { throw ValueError("warnings are errors"); });
  EXPECT_THROW(reader->set_region("nowhere"), ValueError);
  EXPECT_EQ(reader->current_region(), "eude");
}

TEST_F(ReaderHome, PerCallRegionLeavesTheSharedRegionAlone) {
  install("reader_const.onnx", "reader_config.json");
  auto reader = vt_anpr_ocr_v17("fp32", "de");
  const cv::Mat img = solid(4, 4, {0, 0, 0});
  // select_region resolves a word into a choice that the caller holds; the reader's own region is
  // not touched.
  const auto fr = reader->select_region("fr");
  EXPECT_EQ(fr.token, "eufr");
  EXPECT_EQ(reader->predict({img}, fr), (std::vector<ReadingPair>{{"CD34", 24}}));
  EXPECT_EQ(reader->current_region(), "eude");

  // Readers in two regions at once on one shared reader never see each other's characters.
  const auto de = reader->select_region("de");
  std::atomic<int> wrong{0};
  // Each thread does 50 runs of two images and counts every result that differs from its region's
  // pair. The counter is atomic because both threads may add to it.
  auto work = [&](const vt_anpr_ocr_v17_base::RegionChoice& choice, const ReadingPair& want) {
    for (int i = 0; i < 50; ++i)
      if (reader->predict({img, img}, choice) != std::vector<ReadingPair>{want, want}) ++wrong;
  };
  // The choices are passed by reference, so de and fr must stay alive until both joins below.
  std::thread a(work, std::cref(de), ReadingPair{"AB12", 92});
  std::thread b(work, std::cref(fr), ReadingPair{"CD34", 24});
  // Keeps switching the shared region during the runs, so a predict call that looked at it instead
  // of its own choice would show up as a wrong reading.
  for (int i = 0; i < 50; ++i) reader->set_region(i % 2 ? "univ" : "fr");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);

  // An unknown word falls back to univ and warns just as set_region does. A total of one warning
  // also shows that the calls before it raised none.
  const auto unknown = reader->select_region("Atlantis");
  EXPECT_EQ(unknown.token, "univ");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(ReaderHome, VerboseLinesInOrder) {
  install("reader_const.onnx", "reader_config.json");
  ::setenv("VANTORIA_VERBOSE", " 2 ", 1);
  // The spaces around the number in the variable do not prevent the verbose output.
  auto reader = vt_anpr_ocr_v17("v17_fp32", "Germany", "cpu");
  // Only the starts are compared, since two of the lines end in a measured time. The name appears
  // as given at first but without its v17_ prefix in the download line, and the region is set
  // before the runtime starts.
  std::vector<std::string> expected_starts{
      "Initializing Vantoria ANPR OCR V17 (2026)",
      "Model: v17_fp32, Region: Germany, Backend: cpu",
      "Initializing V17: v17_fp32, region: Germany",
      "Downloading: fp32",
      "Downloaded in ",
      "Region set to: eude (6 chars)",
      "Initializing runtime...",
      "Backend: cpu, Provider: CPUExecutionProvider",
      "Ready in ",
  };
  ASSERT_EQ(lines.size(), expected_starts.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The escape sequences switch the terminal to bright cyan and back, and each line carries its
    // own reset and newline.
    const std::string prefix = "\x1b[96m[OCR-V17] " + expected_starts[i];
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("\x1b[0m\n")) << lines[i];
  }
  EXPECT_TRUE(lines[4].ends_with("s\x1b[0m\n"));
  lines.clear();
  reader->set_region("univ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\x1b[96m[OCR-V17] Region set to: univ (all 12 chars)\x1b[0m\n");
}

TEST_F(ReaderHome, VerboseOverflowFailsBeforeAnyLoad) {
  ::setenv("VANTORIA_VERBOSE", "123456789012", 1);
  // The value is beyond the 32-bit integer range. No files are installed, so getting OverflowError
  // rather than a load failure shows that the variable is read first.
  EXPECT_THROW(vt_anpr_ocr_v17("fp32", "de"), OverflowError);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ReaderHome, ModelNamesAreCheckedBeforeAnyFetch) {
  // Nothing is installed, so any attempt to load would fail with another message.
  for (const std::string name : {"FP32", "v17_v17_fp32", "", "fp16", " fp32"}) {
    try {
      vt_anpr_ocr_v17(name, "de");
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      // Names must match exactly, with no trimming or case folding, and a single v17_ prefix is
      // accepted but not two. The message repeats the name as it was given.
      EXPECT_EQ(std::string(e.what()), "Invalid model: " + name);
    }
  }
  install("reader_const.onnx", "reader_config.json", "int8");
  // model_name returns the name as passed in, prefix included, although the files were installed
  // under the bare int8.
  EXPECT_EQ(vt_anpr_ocr_v17("v17_int8", "de")->model_name(), "v17_int8");
}

TEST_F(ReaderHome, ProvisioningRefusalsKeepTheirText) {
  // No files and no record: the provisioning's own text, not the reader's fixed message.
  const std::string message = runtime_error_of("fp32");
  EXPECT_NE(message, "Load failed (rv17)");
  // The prefix would mean that something other than a RuntimeError had come out of the load.
  EXPECT_NE(message.rfind("other error", 0), 0u) << message;
  EXPECT_FALSE(message.empty());
}

TEST_F(ReaderHome, BrokenModelFilesFailTheLoad) {
  const std::string config = read_bytes(models_dir() / "reader_config.json");
  for (const char* model : {"reader_broken_empty.onnx", "reader_broken_garbage.onnx"}) {
    // The manifest is written from the same broken bytes, so size and hash agree and the failure
    // has to come from loading the model itself. The second round overwrites the files of the
    // first.
    install_bytes(read_bytes(models_dir() / model), config);
    EXPECT_EQ(runtime_error_of("fp32"), "Load failed (rv17)") << model;
  }
}

TEST_F(ReaderHome, ConfigurationFailureTable) {
  const auto cases = nlohmann::json::parse(read_bytes(models_dir() / "reader_config_cases.json"));
  // A table that was cut short or left empty would let the loop pass without checking much.
  ASSERT_GE(cases.size(), 20u);
  const std::string model = read_bytes(models_dir() / "reader_const.onnx");
  for (const auto& c : cases) {
    const std::string file = c["file"], expect = c["expect"];
    const std::string config = read_bytes(models_dir() / file);
    // The model is the good one in every round, so the configuration is the only thing that can
    // make the load fail.
    install_bytes(model, config);
    std::string wanted = expect;
    // For text that is not valid JSON, the expected message is taken from parsing the same bytes
    // here. The load must then report the parser's text unchanged, as a RuntimeError. If the file
    // does parse, the table is wrong and the test stops.
    if (expect == "json-error") {
      try {
        json::loads(config);
        FAIL() << file << " parses";
      } catch (const ValueError& e) {
        wanted = e.what();
      }
    }
    EXPECT_EQ(runtime_error_of("fp32"), wanted) << file;
  }
}

// ---- factory by version ------------------------------------------------------------------

TEST_F(ReaderHome, FactoryByVersion) {
  install("reader_const.onnx", "reader_config.json");
  // The version ignores case and may omit the v; both an empty and an absent version mean v17.
  for (const std::optional<std::string>& version :
       {std::optional<std::string>("v17"), std::optional<std::string>("V17"), std::optional<std::string>("17"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_EQ(vt_anpr_ocr("fp32", "de", version)->current_region(), "eude") << version.value_or("absent");
  }
  for (const std::string version : {"latest", "V18", " v17", "v17 "}) {
    try {
      vt_anpr_ocr("fp32", "de", version);
      ADD_FAILURE() << version;
    } catch (const ValueError& e) {
      // Spaces are not trimmed, so " v17" is refused, and the message quotes the version exactly
      // as given.
      EXPECT_EQ(std::string(e.what()), "Invalid version: " + version + ". Use 'v17'");
    }
  }
  // Removed versions are refused before anything is loaded, even with a model name that would fail.
  for (const std::string version : {"v14", "14", "V15", "15", "v16", "16"}) {
    try {
      vt_anpr_ocr("no-such-model", "de", version);
      ADD_FAILURE() << version;
    } catch (const ValueError& e) {
      // All removed versions share one message, whatever their case and with or without the v. An
      // error naming the model instead would mean that the model was checked first.
      EXPECT_EQ(std::string(e.what()), kRemovedReaderVersionsMessage);
    }
  }
}
