// Both libraries report errors through a handler that must not return, and both are C: an
// exception must not unwind through their frames. So each decode runs in one function that
// holds only plain data, with its setjmp kept there; the handler stores the reason and jumps
// back, and the C++ caller throws.

#include "common/codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared first; jerror.h needs jpeglib.h.
#include <jpeglib.h>

#include <jerror.h>
#include <png.h>

#include "common/console.hpp"
#include "common/errors.hpp"

namespace vantoria::image::codecs {
namespace {

constexpr char kDisagrees[] = "the data disagrees with its header";

struct Failure {
  char reason[JMSG_LENGTH_MAX] = {};
  void set(const char* text) { std::snprintf(reason, sizeof reason, "%s", text); }
};

[[noreturn]] void refuse(const Failure& failure) {
  throw ValueError(std::string("cannot decode image: ") + failure.reason);
}

void tell(const char* codec, const char* text) noexcept {
  try {
    console::verbose(std::string(codec) + ": " + text);
  } catch (...) {
    // A diagnostic never fails the decode, and nothing may unwind through the codec.
  }
}

// ---- JPEG

struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg hands this member's address to the handlers
  std::jmp_buf jump;
  Failure failure;
};

// Warnings that mean pixels are missing or wrong; the others (extraneous bytes between
// segments, an unknown JFIF revision, a bad ICC marker) leave the picture whole.
bool is_damage(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL: return true;
    default: return false;
  }
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  errors->failure.set(text);
  std::longjmp(errors->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level > 0) return;  // trace output
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  tell("JPEG decoder", text);
  if (level < 0 && is_damage(cinfo->err->msg_code)) jpeg_fail(cinfo);
}

// Adobe's inverted CMYK to BGR, as OpenCV's JPEG reader converts it.
void cmyk_to_bgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[2] = static_cast<std::uint8_t>(k - (((255 - cmyk[0]) * k) >> 8));
    bgr[1] = static_cast<std::uint8_t>(k - (((255 - cmyk[1]) * k) >> 8));
    bgr[0] = static_cast<std::uint8_t>(k - (((255 - cmyk[2]) * k) >> 8));
  }
}

bool jpeg_run(std::span<const std::uint8_t> bytes, std::uint8_t* pixels, std::size_t step, int width, int height,
              JpegErrors& errors) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_message;
  cinfo.mem = nullptr;  // jpeg_destroy is then safe even if jpeg_create failed
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width != static_cast<JDIMENSION>(width) || cinfo.image_height != static_cast<JDIMENSION>(height)) {
    errors.failure.set(kDisagrees);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.num_components == 4;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY cmyk_row = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                          static_cast<JDIMENSION>(width) * 4, 1)
                             : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = pixels + step * cinfo.output_scanline;
    if (cmyk) {
      jpeg_read_scanlines(&cinfo, cmyk_row, 1);
      cmyk_to_bgr(cmyk_row[0], row, width);
    } else {
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  }
  jpeg_finish_decompress(&cinfo);  // reads to the end: a cut-off tail is reported here
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// ---- PNG

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  Failure failure;
};

void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->pos) png_error(png, "the data ends early");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp text) {
  static_cast<PngSource*>(png_get_error_ptr(png))->failure.set(text);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp text) { tell("PNG decoder", text); }

bool png_run(PngSource& src, std::uint8_t* pixels, std::size_t step, int width, int height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_fail, png_warn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    src.failure.set("out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, png_read_bytes);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
  if (w != static_cast<png_uint_32>(width) || h != static_cast<png_uint_32>(height)) png_error(png, kDisagrees);
  // The same conversions as OpenCV's PNG reader: 16 bits cut to the high byte, alpha dropped
  // with the colour kept, no gamma correction.
  if (depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 3) png_error(png, kDisagrees);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) png_read_row(png, pixels + step * static_cast<std::size_t>(y), nullptr);
  }
  png_read_end(png, nullptr);  // checks the rest of the stream and its end chunk
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

void decode_jpeg(std::span<const std::uint8_t> bytes, cv::Mat& out) {
  JpegErrors errors;
  if (!jpeg_run(bytes, out.data, out.step[0], out.cols, out.rows, errors)) refuse(errors.failure);
}

void decode_png(std::span<const std::uint8_t> bytes, cv::Mat& out) {
  PngSource src{bytes};
  if (!png_run(src, out.data, out.step[0], out.cols, out.rows)) refuse(src.failure);
}

}  // namespace vantoria::image::codecs
