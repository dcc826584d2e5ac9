#pragma once

// Image decoding and encoding, and a separable resampler that gives the same 8-bit results as
// the common Python imaging library's bilinear and Lanczos filters (support widened by the
// reduction factor when shrinking).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace vantoria::image {

// Decoded images larger than this are refused before their pixels are allocated.
inline constexpr std::size_t kDefaultMaxPixels = 100'000'000;

// 8-bit, 3-channel BGR; EXIF orientation is not applied. Throws ValueError on failure.
cv::Mat decode_file(const std::filesystem::path& path, std::size_t max_pixels = kDefaultMaxPixels);
cv::Mat decode_bytes(std::span<const std::uint8_t> bytes, std::size_t max_pixels = kDefaultMaxPixels);

// Baseline JPEG of an 8-bit BGR (or single-channel) image, quality 1..100.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality);

enum class Filter { Bilinear, Lanczos, Bicubic };

// Resizes an 8-bit image (1 to 4 channels, any channel order) to width x height. Channels are
// resampled independently (no alpha premultiplication). An axis whose size is unchanged is
// left untouched; the same size gives a copy. Throws ValueError on a bad argument.
cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter);

// The same, sampling only the source region box = {left, top, right, bottom} in source pixels
// (fractions allowed), as the imaging library's resize(size, filter, box) does.
cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter, const std::array<float, 4>& box);

}  // namespace vantoria::image
