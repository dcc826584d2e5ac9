#pragma once

// JPEG and PNG decoding through libjpeg(-turbo) and libpng with error handlers of our own: the
// codecs' warnings go to the console's verbose level instead of standard error, and data they
// report as cut off or damaged is refused instead of decoded with rows missing. Used by
// image::decode_bytes only, after the header's size has been checked.

#include <cstdint>
#include <span>

#include <opencv2/core.hpp>

namespace vantoria::image::codecs {

// Decode into `out`, an 8-bit BGR image already sized as the header says. Throw ValueError
// "cannot decode image: <the codec's reason>" for damaged or incomplete data, or when the codec
// sees another size than `out` has.
void decode_jpeg(std::span<const std::uint8_t> bytes, cv::Mat& out);
void decode_png(std::span<const std::uint8_t> bytes, cv::Mat& out);

}  // namespace vantoria::image::codecs
