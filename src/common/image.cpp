// JPEG and PNG are decoded through their libraries directly (see codecs.hpp), the other
// formats and all encoding through OpenCV's codecs. OpenCV 4.6 offers no per-call pixel limit
// and no public header-only read, so the image size is read from the container header first
// (a few fixed fields per format) and checked against the caller's limit before any pixel
// memory is allocated. Formats whose size we cannot read that way are refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/image.hpp"

namespace vantoria::image {
namespace {

enum class Format { Jpeg, Png, Other };

struct Dimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Format format = Format::Other;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
  bool has(std::size_t pos, std::size_t n) const { return pos <= b_.size() && n <= b_.size() - pos; }
  std::uint8_t u8(std::size_t pos) const { return has(pos, 1) ? b_[pos] : fail(); }
  std::uint32_t be16(std::size_t pos) const { return (u8(pos) << 8) | u8(pos + 1); }
  std::uint32_t le16(std::size_t pos) const { return u8(pos) | (u8(pos + 1) << 8); }
  std::uint32_t be32(std::size_t pos) const { return (be16(pos) << 16) | be16(pos + 2); }
  std::uint32_t le32(std::size_t pos) const { return le16(pos) | (le16(pos + 2) << 16); }
  std::uint32_t u16(std::size_t pos, bool le) const { return le ? le16(pos) : be16(pos); }
  std::uint32_t u32(std::size_t pos, bool le) const { return le ? le32(pos) : be32(pos); }
  bool starts_with(std::size_t pos, std::string_view s) const {
    if (!has(pos, s.size())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (b_[pos + i] != static_cast<std::uint8_t>(s[i])) return false;
    }
    return true;
  }
  std::size_t size() const { return b_.size(); }

 private:
  [[noreturn]] static std::uint8_t fail() { throw ValueError("truncated image header"); }
  std::span<const std::uint8_t> b_;
};

Dimensions png_size(const Reader& r) {
  if (!r.starts_with(12, "IHDR")) throw ValueError("malformed PNG header");
  return {r.be32(16), r.be32(20), Format::Png};
}

// The first start-of-frame marker is the one the JPEG decoder uses.
Dimensions jpeg_size(const Reader& r) {
  std::size_t pos = 2;
  while (true) {
    while (r.u8(pos) != 0xFF) ++pos;  // the decoder skips stray bytes between segments too
    while (r.u8(pos) == 0xFF) ++pos;
    const std::uint8_t marker = r.u8(pos++);
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) throw ValueError("JPEG data without a frame header");
    const std::uint32_t length = r.be16(pos);
    if (length < 2) throw ValueError("malformed JPEG segment");
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) return {r.be16(pos + 5), r.be16(pos + 3), Format::Jpeg};
    pos += length;
  }
}

Dimensions bmp_size(const Reader& r) {
  const std::uint32_t header = r.le32(14);
  if (header == 12) return {r.le16(18), r.le16(20)};
  if (header < 40) throw ValueError("malformed BMP header");
  const auto w = static_cast<std::int32_t>(r.le32(18));
  const auto h = static_cast<std::int32_t>(r.le32(22));  // negative: rows stored top-down
  return {static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
          static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
}

Dimensions webp_size(const Reader& r) {
  if (r.starts_with(12, "VP8X")) {
    const std::uint32_t w = r.u8(24) | (r.u8(25) << 8) | (r.u8(26) << 16);
    const std::uint32_t h = r.u8(27) | (r.u8(28) << 8) | (r.u8(29) << 16);
    return {w + 1ULL, h + 1ULL};
  }
  if (r.starts_with(12, "VP8 ")) {
    if (r.u8(23) != 0x9D || r.u8(24) != 0x01 || r.u8(25) != 0x2A) throw ValueError("malformed WebP header");
    return {r.le16(26) & 0x3FFFu, r.le16(28) & 0x3FFFu};
  }
  if (r.starts_with(12, "VP8L")) {
    if (r.u8(20) != 0x2F) throw ValueError("malformed WebP header");
    const std::uint32_t bits = r.le32(21);
    return {(bits & 0x3FFFu) + 1ULL, ((bits >> 14) & 0x3FFFu) + 1ULL};
  }
  throw ValueError("malformed WebP header");
}

// The decoder reads the first directory; its width and height tags are SHORT or LONG.
Dimensions tiff_size(const Reader& r) {
  const bool le = r.u8(0) == 'I';
  const std::size_t ifd = r.u32(4, le);
  const std::uint32_t entries = r.u16(ifd, le);
  std::optional<std::uint64_t> w, h;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
    const std::uint32_t tag = r.u16(e, le);
    if (tag != 256 && tag != 257) continue;
    const std::uint32_t type = r.u16(e + 2, le);
    std::uint64_t value;
    if (type == 3) {
      value = r.u16(e + 8, le);
    } else if (type == 4) {
      value = r.u32(e + 8, le);
    } else {
      throw ValueError("malformed TIFF header");
    }
    (tag == 256 ? w : h) = value;
  }
  if (!w || !h) throw ValueError("TIFF header without image size");
  return {*w, *h};
}

Dimensions pnm_size(const Reader& r) {
  std::size_t pos = 2;
  auto number = [&]() {
    while (true) {
      const std::uint8_t c = r.u8(pos);
      if (c == '#') {
        while (r.u8(pos) != '\n' && r.u8(pos) != '\r') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos;
      } else {
        break;
      }
    }
    std::uint64_t v = 0;
    int digits = 0;
    for (; r.has(pos, 1) && r.u8(pos) >= '0' && r.u8(pos) <= '9'; ++pos, ++digits) {
      if (digits >= 12) throw ValueError("malformed PNM header");
      v = v * 10 + (r.u8(pos) - '0');
    }
    if (digits == 0) throw ValueError("malformed PNM header");
    return v;
  };
  const std::uint64_t w = number();
  const std::uint64_t h = number();
  return {w, h};
}

Dimensions probe(std::span<const std::uint8_t> bytes) {
  const Reader r(bytes);
  if (r.starts_with(0, "\x89PNG\r\n\x1a\n")) return png_size(r);
  if (r.starts_with(0, "\xFF\xD8")) return jpeg_size(r);
  if (r.starts_with(0, "BM")) return bmp_size(r);
  if (r.starts_with(0, "RIFF") && r.starts_with(8, "WEBP")) return webp_size(r);
  if (r.starts_with(0, std::string_view("II*\0", 4)) || r.starts_with(0, std::string_view("MM\0*", 4))) {
    return tiff_size(r);
  }
  if (r.size() >= 2 && r.u8(0) == 'P' && r.u8(1) >= '1' && r.u8(1) <= '6') return pnm_size(r);
  throw ValueError("unsupported image format (JPEG, PNG, BMP, WebP, TIFF and PNM are read)");
}

}  // namespace

cv::Mat decode_bytes(std::span<const std::uint8_t> bytes, std::size_t max_pixels) {
  if (bytes.empty()) throw ValueError("cannot decode image: no data");
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ValueError("cannot decode image: data too large");
  }
  const Dimensions dims = probe(bytes);
  if (dims.width == 0 || dims.height == 0) throw ValueError("cannot decode image: empty image size");
  if (dims.width > max_pixels / dims.height) {
    throw ValueError("image of " + std::to_string(dims.width) + "x" + std::to_string(dims.height) +
                     " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels");
  }
  const int rows = static_cast<int>(dims.height);
  const int cols = static_cast<int>(dims.width);
  // Our JPEG and PNG readers write every pixel or fail, so their target is not cleared first.
  if (dims.format == Format::Jpeg || dims.format == Format::Png) {
    cv::Mat out(rows, cols, CV_8UC3);
    if (dims.format == Format::Jpeg) {
      codecs::decode_jpeg(bytes, out);
    } else {
      codecs::decode_png(bytes, out);
    }
    return out;
  }
  // Zeroed, so that a codec that leaves rows unwritten (OpenCV's readers of the other formats
  // may, on damaged data) shows black there, never what the allocator last held. Filled in the
  // constructor, not through Mat::zeros, whose expression object OpenCV sets up lazily without
  // a barrier that threads decoding at once can rely on.
  cv::Mat out(rows, cols, CV_8UC3, cv::Scalar::all(0));
  void* const zeroed = out.data;
  try {
    const cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    // IMREAD_COLOR yields 8-bit BGR for grey, 16-bit and alpha sources alike.
    cv::imdecode(buf, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &out);
  } catch (const cv::Exception& e) {
    throw ValueError(std::string("cannot decode image: ") + e.what());
  }
  if (out.empty()) throw ValueError("cannot decode image: unreadable or damaged data");
  // The codec may see a different size than the header we read (a second frame header).
  if (static_cast<std::uint64_t>(out.rows) * static_cast<std::uint64_t>(out.cols) > max_pixels) {
    throw ValueError("image exceeds the limit of " + std::to_string(max_pixels) + " pixels");
  }
  if (out.data != zeroed) throw ValueError("cannot decode image: the data disagrees with its header");
  if (out.type() != CV_8UC3) throw ValueError("cannot decode image: unexpected pixel format");
  return out;
}

namespace {

// Bytes read before the rest of a file: enough for every header the probe reads in practice.
constexpr std::size_t kHeadBytes = 1 << 20;

// No supported format needs more than 8 bytes a pixel (16-bit RGBA), plus room for metadata.
std::uint64_t max_file_bytes(std::size_t max_pixels) { return std::uint64_t{max_pixels} * 8 + (64u << 20); }

std::string file_error(const std::filesystem::path& path, const std::string& cause) {
  return "cannot read image file '" + path.string() + "': " + cause;
}

// Reads up to n more bytes into out; fewer only at the end of the file.
void read_more(int fd, std::vector<std::uint8_t>& out, std::size_t n, const std::filesystem::path& path) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + start + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw ValueError(file_error(path, std::strerror(errno)));
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  out.resize(start + done);
}

}  // namespace

cv::Mat decode_file(const std::filesystem::path& path, std::size_t max_pixels) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ValueError(file_error(path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ValueError(file_error(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw ValueError(file_error(path, "not a regular file"));
  const std::uint64_t limit = max_file_bytes(max_pixels);
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    throw ValueError(file_error(path, "file of " + std::to_string(st.st_size) + " bytes exceeds the limit of " +
                                          std::to_string(limit) + " bytes"));
  }
  // The header is checked (format, image size) before the rest is read.
  std::vector<std::uint8_t> bytes;
  read_more(fd, bytes, std::min<std::uint64_t>(kHeadBytes, limit), path);
  if (bytes.size() == kHeadBytes) {
    try {
      const Dimensions dims = probe(bytes);
      if (dims.width == 0 || dims.height == 0 || dims.width > max_pixels / dims.height)
        return decode_bytes(bytes, max_pixels);
    } catch (const ValueError& e) {
      if (std::string_view(e.what()) != "truncated image header") throw;
    }
    // The size fstat gave, which is within the limit; bytes appended since are not read.
    read_more(fd, bytes, static_cast<std::size_t>(st.st_size) - std::min<std::size_t>(bytes.size(), st.st_size), path);
  }
  return decode_bytes(bytes, max_pixels);
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality) {
  if (quality < 1 || quality > 100) throw ValueError("JPEG quality must be between 1 and 100");
  if (bgr.empty() || bgr.dims != 2 || bgr.depth() != CV_8U || (bgr.channels() != 3 && bgr.channels() != 1)) {
    throw ValueError("JPEG encoding needs a non-empty 8-bit BGR or single-channel image");
  }
  std::vector<std::uint8_t> out;
  try {
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY,  quality, cv::IMWRITE_JPEG_PROGRESSIVE, 0,
                                  cv::IMWRITE_JPEG_OPTIMIZE, 0};
    if (!cv::imencode(".jpg", bgr, out, params)) throw ValueError("JPEG encoding failed");
  } catch (const cv::Exception& e) {
    throw ValueError(std::string("JPEG encoding failed: ") + e.what());
  }
  return out;
}

}  // namespace vantoria::image
