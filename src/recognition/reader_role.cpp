/*
 * Adapts a shared plate reader to the pipeline's reader role. Crops are first brought to three
 * channels, then read in the region given at construction or, without one, in the reader's own,
 * and each integer percent is widened to long long in a Reading.
 */
#include "recognition/reader_role.hpp"

#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"

namespace vantoria::recognition {

namespace {

// The reader takes three channels. Like an image converted to RGB, grey is spread over them and
// a fourth channel (alpha) is dropped; three-channel crops pass as they are.
cv::Mat three_channels(const cv::Mat& image) {
  // Empty, non-8-bit or not two-dimensional images go on unchanged, as do other channel counts
  // below, so the reader itself decides about them.
  if (image.empty() || image.dims != 2 || image.depth() != CV_8U) return image;
  cv::Mat out;
  if (image.channels() == 1)
    cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
  else if (image.channels() == 4)
    cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
  else
    return image;
  return out;
}

std::vector<cv::Mat> three_channels(const std::vector<cv::Mat>& images) {
  std::vector<cv::Mat> out;
  out.reserve(images.size());
  // One output per input keeps answers aligned with crops. Unconverted entries are cv::Mat headers
  // sharing the caller's pixels.
  for (const auto& image : images) out.push_back(three_channels(image));
  return out;
}

}  // namespace

ReaderV17Role::ReaderV17Role(std::shared_ptr<vt_anpr_ocr_v17_base> reader,
                             std::optional<vt_anpr_ocr_v17_base::RegionChoice> region)
    : reader_(std::move(reader)), region_(std::move(region)) {
  // Checked once here because the later calls dereference reader_ without a test.
  if (!reader_) throw ValueError("no reader");
}

Reading ReaderV17Role::predict(const cv::Mat& given) {
  const cv::Mat image = three_channels(given);
  // The overload that takes a region accepts only a list, so the crop is wrapped in one and
  // front() takes its single answer.
  const ReadingPair pair = region_ ? std::as_const(*reader_).predict(std::vector<cv::Mat>{image}, *region_).front()
                                   : std::as_const(*reader_).predict(image);
  return {pair.first, static_cast<long long>(pair.second)};
}

std::vector<Reading> ReaderV17Role::predict_batch(const std::vector<cv::Mat>& given) {
  const std::vector<cv::Mat> crops = three_channels(given);
  const std::vector<ReadingPair> pairs =
      region_ ? std::as_const(*reader_).predict(crops, *region_) : std::as_const(*reader_).predict(crops);
  std::vector<Reading> out;
  out.reserve(pairs.size());
  for (const auto& [text, confidence] : pairs) out.push_back({text, static_cast<long long>(confidence)});
  return out;
}

}  // namespace vantoria::recognition
