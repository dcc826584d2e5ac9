#include "recognition/reader_role.hpp"

#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::recognition {

ReaderV17Role::ReaderV17Role(std::shared_ptr<vt_anpr_ocr_v17_base> reader,
                             std::optional<vt_anpr_ocr_v17_base::RegionChoice> region)
    : reader_(std::move(reader)), region_(std::move(region)) {
  if (!reader_) throw ValueError("no reader");
}

Reading ReaderV17Role::predict(const cv::Mat& image) {
  const ReadingPair pair = region_ ? std::as_const(*reader_).predict(std::vector<cv::Mat>{image}, *region_).front()
                                   : std::as_const(*reader_).predict(image);
  return {pair.first, static_cast<long long>(pair.second)};
}

std::vector<Reading> ReaderV17Role::predict_batch(const std::vector<cv::Mat>& crops) {
  const std::vector<ReadingPair> pairs =
      region_ ? std::as_const(*reader_).predict(crops, *region_) : std::as_const(*reader_).predict(crops);
  std::vector<Reading> out;
  out.reserve(pairs.size());
  for (const auto& [text, confidence] : pairs) out.push_back({text, static_cast<long long>(confidence)});
  return out;
}

}  // namespace vantoria::recognition
