#pragma once

// What the recognition pipeline and the server need of a vehicle-attribute enrichment client.
// The cloud client and the local engine share no code beyond this interface; a caller tells
// them apart only through has_close().

#include <vector>

#include <opencv2/core.hpp>

#include "enrichment/reply.hpp"

namespace vantoria::enrichment {

class EnrichmentClient {
 public:
  virtual ~EnrichmentClient() = default;

  // frame: 8-bit H x W x 3 BGR. plates: in plate order. The reply holds one record per plate, in
  // order. Failures are thrown; no partial reply.
  virtual EnrichmentReply enrich(const cv::Mat& frame, const std::vector<PlateQuery>& plates) = 0;

  // Only the local engine owns something to stop.
  virtual bool has_close() const { return false; }
  virtual void close() {}
};

}  // namespace vantoria::enrichment
