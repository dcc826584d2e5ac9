#pragma once

// The plate reader in the recognition pipeline's reader role: one read per crop.

#include <memory>

#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"

namespace vantoria::recognition {

class ReaderV17Role : public ReaderRole {
 public:
  explicit ReaderV17Role(std::shared_ptr<vt_anpr_ocr_v17_base> reader);
  Reading predict(const cv::Mat& image) override;
  vt_anpr_ocr_v17_base& reader() const { return *reader_; }
  const std::shared_ptr<vt_anpr_ocr_v17_base>& shared_reader() const { return reader_; }

 private:
  std::shared_ptr<vt_anpr_ocr_v17_base> reader_;
};

}  // namespace vantoria::recognition
