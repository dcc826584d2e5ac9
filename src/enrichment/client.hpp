#pragma once

// What the recognition pipeline and the server need of a vehicle-attribute enrichment client.
// The cloud client and the local engine share no code beyond this interface; a caller tells
// them apart only through has_close().

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vantoria::enrichment {

using ordered_json = nlohmann::ordered_json;

class EnrichmentClient {
 public:
  virtual ~EnrichmentClient() = default;

  // frame: 8-bit H x W x 3 BGR. items: list of {"ocr": text, "ltrb": [4 fractions]} in plate order.
  // Returns the reply record (`results` with one record per item, in order, then usage keys).
  // Failures are thrown; no partial reply.
  virtual ordered_json enrich(const cv::Mat& frame, const ordered_json& items) = 0;

  // Only the local engine owns something to stop.
  virtual bool has_close() const { return false; }
  virtual void close() {}
};

}  // namespace vantoria::enrichment
