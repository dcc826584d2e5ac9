// Plate reads in batches of 1, 4 and 16 crops (one tensor and one run per batch): resize, channel
// reversal, inference and the masked decode, with the time per crop. Uses the generated stand-in
// reader (VT_TEST_MODELS, else test-models beside this program), so the figures show the reader's
// own work around a tiny network. Prints figures only.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/files.hpp"
#include "recognition/reader.hpp"

namespace {

namespace fs = std::filesystem;
using vantoria::recognition::vt_anpr_ocr_v17_base;

fs::path models_dir() {
  if (const char* dir = std::getenv("VT_TEST_MODELS")) return dir;
  return fs::read_symlink("/proc/self/exe").parent_path() / "test-models";
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + p.string() + " (run the generate_test_models test first)");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
  vantoria::files::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// A throw-away data home holding the stand-in reader and a manifest that vouches for it.
std::shared_ptr<vt_anpr_ocr_v17_base> make_reader() {
  static std::shared_ptr<vt_anpr_ocr_v17_base> reader = [] {
    std::string pattern = (fs::temp_directory_path() / "vt-bench-reader-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = fs::path(pattern) / "models" / "v17";
    fs::create_directories(folder);
    const std::string model = read_bytes(models_dir() / "reader_affine.onnx");
    const std::string config = read_bytes(models_dir() / "reader_config_affine.json");
    nlohmann::ordered_json manifest;
    for (const auto& [name, bytes] : {std::pair{std::string("vantoria_anpr_r_v17_fp32.dat"), model},
                                      std::pair{std::string("vantoria_anpr_r_v17_fp32_config.dat"), config}}) {
      std::ofstream(folder / name, std::ios::binary) << bytes;
      manifest[name] = {{"size", bytes.size()}, {"sha256", sha256_of(bytes)}, {"gen", 1}};
    }
    std::ofstream(folder / "manifest.json") << manifest.dump();
    ::setenv("VANTORIA_ANPR_HOME", pattern.c_str(), 1);
    ::setenv("VANTORIA_ANPR_STORE_URL", "https://127.0.0.1:9/data/v17/", 1);
    auto r = vantoria::recognition::vt_anpr_ocr_v17("fp32", "univ", "cpu");
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return r;
  }();
  return reader;
}

std::vector<cv::Mat> crops(int n) {
  std::vector<cv::Mat> out;
  cv::RNG rng(7);
  for (int i = 0; i < n; ++i) {
    cv::Mat m(60 + i % 5 * 4, 200 + i % 3 * 10, CV_8UC3);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    out.push_back(m);
  }
  return out;
}

void BM_ReadBatch(benchmark::State& state) {
  auto reader = make_reader();
  const auto batch = crops(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pairs = reader->predict(batch);
    benchmark::DoNotOptimize(pairs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_crop"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReadBatch)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
