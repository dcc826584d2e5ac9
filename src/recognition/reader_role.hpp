#pragma once

// The plate reader in the recognition pipeline's reader role: the crops of one image read in one
// run, in the reader's own region or in a region fixed for this role (a server request's region),
// which leaves the shared reader's region alone.

#include <memory>
#include <optional>

#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"

namespace vantoria::recognition {

class ReaderV17Role : public ReaderRole {
 public:
  explicit ReaderV17Role(std::shared_ptr<vt_anpr_ocr_v17_base> reader,
                         std::optional<vt_anpr_ocr_v17_base::RegionChoice> region = std::nullopt);
  Reading predict(const cv::Mat& image) override;
  // All plates of an image go through the network in one run: one answer per crop, in order, the
  // same answers as one run per crop, in less time.
  bool is_batch() const override { return true; }
  std::vector<Reading> predict_batch(const std::vector<cv::Mat>& crops) override;
  vt_anpr_ocr_v17_base& reader() const { return *reader_; }
  const std::shared_ptr<vt_anpr_ocr_v17_base>& shared_reader() const { return reader_; }

 private:
  std::shared_ptr<vt_anpr_ocr_v17_base> reader_;
  std::optional<vt_anpr_ocr_v17_base::RegionChoice> region_;
};

}  // namespace vantoria::recognition
