#pragma once

// The recognition pipeline: detector on the whole image, reader on each plate crop, optional
// enrichment, one RecognitionResult record.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "enrichment/client.hpp"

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

// The reader's answer: text and confidence, kept as the reader gave them.
struct Reading {
  ordered_json text;
  ordered_json confidence;
};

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
// image reaches the detector as such).
ordered_json run_pipeline(DetectorRole* detector, ReaderRole* reader, const cv::Mat* image,
                          enrichment::EnrichmentClient* client);

// Writes the client's answer for the plates of output["results"] into them and the usage keys into
// output; a failure becomes output["mmc_error"] and never leaves.
void enrich_mmc(enrichment::EnrichmentClient& client, const cv::Mat& image, ordered_json& output);

// Typed entries. The image is 8-bit H x W x 3 BGR.
ordered_json vantoria_anpr_from_cv2(DetectorRole* detector, ReaderRole* reader, const cv::Mat& image,
                                    enrichment::EnrichmentClient* client = nullptr);
ordered_json vantoria_anpr_from_image_file(DetectorRole* detector, ReaderRole* reader,
                                           const std::filesystem::path& path,
                                           enrichment::EnrichmentClient* client = nullptr);

// The file entry's decoding: "Failed to load image" with the quoted path and the cause on any failure.
cv::Mat load_image_for_pipeline(const std::filesystem::path& path);
cv::Mat load_image_for_pipeline(std::span<const std::uint8_t> bytes);

}  // namespace vantoria::recognition
