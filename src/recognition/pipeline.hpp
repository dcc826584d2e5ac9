#pragma once

// The recognition pipeline: detector on the whole image, reader on each plate crop, optional
// enrichment, one typed RecognitionResult.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "enrichment/client.hpp"
#include "recognition/result.hpp"

namespace vantoria::recognition {

using ordered_json = nlohmann::ordered_json;

// One plate as a detector reports it: x1, y1, x2, y2 in whole pixels of the image, and its score.
struct Detection {
  std::array<long long, 4> ltrb{};
  double score = 0.0;
};

// What the pipeline needs of a detector: one call with the whole image (null when there is none;
// plates reported without an image are ignored).
class DetectorRole {
 public:
  virtual ~DetectorRole() = default;
  virtual std::vector<Detection> detect(const cv::Mat* image) = 0;
};

// The pixels a box covers in an image of `size`, cut as a sequence slice cuts: a negative bound
// counts back from the end once, then both are clamped. Empty when nothing is left.
cv::Rect crop_rect(const std::array<long long, 4>& ltrb, cv::Size size);

// What the pipeline needs of a reader. A batch reader is read once with every crop; any other
// reader once per crop, with the crop's channels as they are in the frame.
class ReaderRole {
 public:
  virtual ~ReaderRole() = default;
  virtual bool is_batch() const { return false; }
  virtual Reading predict(const cv::Mat& image) = 0;
  virtual std::vector<Reading> predict_batch(const std::vector<cv::Mat>& crops);
};

// The pipeline proper; detector or reader may be null, not both. `image` may be null (an absent
// image reaches the detector as such; a reader alone needs one).
RecognitionResult run_pipeline(DetectorRole* detector, ReaderRole* reader, const cv::Mat* image,
                               enrichment::EnrichmentClient* client);

// Asks the client about the result's plates and merges its answer into them; a failure becomes
// the result's "mmc_error" note and never leaves.
void enrich_plates(enrichment::EnrichmentClient& client, const cv::Mat& image, RecognitionResult& result);

// The merge rules of an enrichment reply, shared with a Python caller's own records.
namespace merge {
// Writes a plate's record into `target` key by key, then the record's plate text and its
// confidence as a percent when the plate has no true text: the one in `target` by then, else
// `plate_has_text()`. What is written before a failure stays.
void merge_record(const enrichment::VehicleRecord& record, ordered_json& target,
                  const std::function<bool()>& plate_has_text);
// The reply's malformed record, raised when a plate waits for it (`plates` of them in all).
void check_complete(const enrichment::EnrichmentReply& reply, std::size_t plates);
// A failure as the "mmc_error" note.
std::string error_note(const std::exception& e);
}  // namespace merge

// Typed entries. The image is 8-bit H x W x 3 BGR.
RecognitionResult vantoria_anpr_from_cv2(DetectorRole* detector, ReaderRole* reader, const cv::Mat& image,
                                         enrichment::EnrichmentClient* client = nullptr);
RecognitionResult vantoria_anpr_from_image_file(DetectorRole* detector, ReaderRole* reader,
                                                const std::filesystem::path& path,
                                                enrichment::EnrichmentClient* client = nullptr);

// The file entry's decoding: "Failed to load image" with the quoted path and the cause on any failure.
cv::Mat load_image_for_pipeline(const std::filesystem::path& path);
cv::Mat load_image_for_pipeline(std::span<const std::uint8_t> bytes);

}  // namespace vantoria::recognition
