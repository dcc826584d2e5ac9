#pragma once

// The plate reader: an ONNX sequence model that turns plate crops into a text and a confidence,
// decoded greedily over the vocabulary indices the chosen region allows.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "recognition/region_model.hpp"

namespace vantoria::recognition {

namespace ort {
class Session;
}

// For one image: the text and its confidence, an integer from 0 to 100.
using ReadingPair = std::pair<std::string, int>;

// Writes ESC "[96m[OCR-V17] " message ESC "[0m" and a line end to the console.
void print_ocr_v17(const std::string& message);

// Execution providers for a backend word, exact and case-sensitive: "cpu" -> CPU; "dml" -> DML if
// available, CPU; anything else -> CUDA if available, DML if available, CPU.
std::vector<std::string> reader_providers(std::string_view backend, const std::vector<std::string>& available);

// The softmax and masked greedy decode of one image's (T x C) scores in single precision (sums
// added pairwise, as numpy adds). Indices beyond the vocabulary add no character.
ReadingPair decode_reading(const float* scores, std::int64_t positions, std::int64_t classes, const IndexList& allowed,
                           const std::vector<std::string>& vocab);

// The confidence of a single-precision product: widened, times 100, truncated towards zero.
// Throws ValueError for NaN.
int confidence_percent(float product);

// Inference settings beyond the model, region and backend.
struct ReaderOptions {
  // Intra-op threads of the inference session; 0: ort::decide_intra_op_threads().
  int intra_op_threads = 0;
  // Whether idle session threads spin between runs (see ort::SessionOptions).
  bool allow_spinning = false;
};

class vt_anpr_ocr_v17_base {
 public:
  // Resolves the region, checks the model name ("Invalid model: <name>" before any download),
  // then loads the model and configuration. Load failures become RuntimeError: a ValueError's
  // own text, else "Load failed (rv17)".
  vt_anpr_ocr_v17_base(const std::string& model_name, const std::string& region, const std::string& backend = "auto",
                       ReaderOptions options = {});
  ~vt_anpr_ocr_v17_base();
  vt_anpr_ocr_v17_base(const vt_anpr_ocr_v17_base&) = delete;
  vt_anpr_ocr_v17_base& operator=(const vt_anpr_ocr_v17_base&) = delete;

  // One image: 8-bit, 3 channels in blue-green-red order (reversed to RGB for the network).
  ReadingPair predict(const cv::Mat& image) const;
  // Several images in one tensor and one run; an empty list answers at once without a run.
  std::vector<ReadingPair> predict(const std::vector<cv::Mat>& images) const;

  // Switches the region; an unknown one warns and falls back to univ. Callers serialise switches.
  void set_region(const std::string& region);
  std::string current_region() const;
  std::vector<std::string> available_regions() const;

  // A region resolved for one call, without touching the reader's own region, so one shared reader
  // can serve requests for different regions at once. Warns and falls back as set_region does.
  struct RegionChoice {
    std::string token;
    SharedIndexList allowed;
  };
  RegionChoice select_region(const std::string& region) const;
  std::vector<ReadingPair> predict(const std::vector<cv::Mat>& images, const RegionChoice& region) const;

  const std::string& model_name() const { return model_name_; }
  const std::string& backend() const { return backend_; }
  // The provider the session actually runs on.
  const std::string& provider() const;
  // The inference session.
  const ort::Session& session() const { return *session_; }
  const std::vector<std::string>& vocab() const { return vocab_; }
  const NationalMappings& national_mappings() const { return national_mappings_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  std::int32_t max_seq_length() const { return max_seq_length_; }

  // Fixed special indices: decoded without adding a character, and the stop.
  static constexpr std::int32_t kSkipIndices[3] = {0, 1, 2};
  static constexpr std::int32_t kStopIndex = 3;

 private:
  void download_and_load_model(const std::string& model_name);
  void load_files(const std::vector<std::string>& paths);
  void set_region_internal(const std::string& region);
  void initialize_backend();
  RegionChoice choose_region(const std::string& region) const;
  std::vector<float> preprocess_batch(const std::vector<cv::Mat>& images) const;
  std::vector<ReadingPair> predict_batch(const std::vector<cv::Mat>& images, const SharedIndexList* fixed) const;
  SharedIndexList current_allowed() const;

  std::unique_ptr<ort::Session> session_;
  std::string model_name_;
  std::string backend_;
  ReaderOptions options_;
  std::vector<std::string> vocab_;
  NationalMappings national_mappings_;
  std::vector<float> mean_;
  std::vector<float> std_;
  int input_height_ = 0;
  int input_width_ = 0;
  std::int32_t max_seq_length_ = 0;
  std::vector<std::uint8_t> model_data_;
  int verbose_ = 0;
  SharedIndexList universal_;

  // The region in force: replaced as whole values under the lock, read once per image.
  mutable std::mutex region_mutex_;
  std::string current_region_;
  SharedIndexList allowed_indices_;
};

// Prints the factory's progress lines, then builds and loads a reader. Errors pass through.
std::shared_ptr<vt_anpr_ocr_v17_base> vt_anpr_ocr_v17(const std::string& model, const std::string& region,
                                                      const std::string& backend = "auto", ReaderOptions options = {});

}  // namespace vantoria::recognition
