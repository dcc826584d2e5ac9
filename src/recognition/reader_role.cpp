#include "recognition/reader_role.hpp"

#include "common/errors.hpp"

namespace vantoria::recognition {

ReaderV17Role::ReaderV17Role(std::shared_ptr<vt_anpr_ocr_v17_base> reader) : reader_(std::move(reader)) {
  if (!reader_) throw ValueError("no reader");
}

Reading ReaderV17Role::predict(const cv::Mat& image) {
  const ReadingPair pair = std::as_const(*reader_).predict(image);
  return {ordered_json(pair.first), ordered_json(pair.second)};
}

}  // namespace vantoria::recognition
