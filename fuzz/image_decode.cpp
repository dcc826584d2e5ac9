// Uploaded image bytes as the server, the MCP tools and the module decode them: the header's
// size is checked against the pixel limit before any pixel memory exists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/errors.hpp"
#include "common/image.hpp"

namespace {

// Small enough that a decode stays in milliseconds; the check is the same at any limit.
constexpr std::size_t kMaxPixels = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantoria;
  try {
    const cv::Mat img = image::decode_bytes(std::span(data, size), kMaxPixels);
    // Whatever decodes is what the limit allows, in the one pixel format the pipeline takes.
    if (img.empty() || img.type() != CV_8UC3 || static_cast<std::size_t>(img.total()) > kMaxPixels) std::abort();
  } catch (const ValueError&) {
  }
  return 0;
}
