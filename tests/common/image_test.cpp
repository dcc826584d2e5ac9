/*
 * Tests the image code: resize must equal Pillow byte for byte, decoding must yield whole 8-bit
 * BGR pictures, and bad input must be refused with ValueError. Synthetic pictures come from
 * make_image or smooth_image, get encoded, and are then cut, patched or decoded as the test
 * demands. Two tests write a Python script into a temporary folder and run it, so the interpreter
 * chosen by python() needs Pillow. Two others fork a child, because standard error and peak memory
 * belong to a whole process; the child reports through its exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>
#include <opencv2/imgcodecs.hpp>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/image.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace vantoria;
using image::Filter;

namespace {

using test::TempDir;

// Deterministic content: noise, or hard 0/255 blocks that drive the Lanczos lobes past 0..255.
cv::Mat make_image(int w, int h, int channels, std::uint32_t seed, bool blocks) {
  cv::Mat m(h, w, CV_8UC(channels));
  // Same seed, same picture: mt19937 yields a fixed sequence on every platform, so a failure can
  // be repeated.
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = m.ptr<std::uint8_t>(y);
    for (int i = 0; i < w * channels; ++i) {
      if (blocks) {
        int x = i / channels;
        // Blocks are 3 pixels wide and high, and the channel number flips the pattern. At x = 4, y
        // = 0 the first channel gives 1 ^ 0 ^ 0 = 1, so 255, and the second 1 ^ 0 ^ 1 = 0, so 0.
        row[i] = (((x / 3) ^ (y / 3) ^ (i % channels)) & 1) ? 255 : 0;
      } else {
        row[i] = static_cast<std::uint8_t>(rng() >> 24);
      }
    }
  }
  return m;
}

// Packs the pixels without the padding a cv::Mat may have between rows, which is the layout
// Pillow's frombytes reads and tobytes returns.
std::vector<std::uint8_t> bytes_of(const cv::Mat& m) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < m.rows; ++y) {
    const auto* row = m.ptr<std::uint8_t>(y);
    out.insert(out.end(), row, row + m.cols * m.elemSize());
  }
  return out;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string python() {
  const char* p = std::getenv("VT_TEST_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

// The oracle: the imaging library itself, fed the same raw pixels.
constexpr const char* kPilScript = R"(
import sys
from PIL import Image
d = sys.argv[1]
F = {'bilinear': Image.Resampling.BILINEAR, 'lanczos': Image.Resampling.LANCZOS,
     'bicubic': Image.Resampling.BICUBIC}
for line in open(d + '/cases.txt'):
    p = line.split()
    name, c, w, h, ow, oh, f = p[0], int(p[1]), int(p[2]), int(p[3]), int(p[4]), int(p[5]), p[6]
    box = tuple(float(v) for v in p[7:11]) if len(p) > 7 else None
    data = open(d + '/' + name + '.in', 'rb').read()
    def one(mode, raw):
        return Image.frombytes(mode, (w, h), raw).resize((ow, oh), F[f], box=box)
    if c == 2:
        out = Image.merge('LA', [one('L', data[k::2]) for k in range(2)]).tobytes()
    else:
        out = one({1: 'L', 3: 'RGB', 4: 'RGBX'}[c], data).tobytes()
    open(d + '/' + name + '.out', 'wb').write(out)
)";

// One resize: source size, target size, channels and an optional source box as left, top, right,
// bottom in source pixels. Without a box the whole source is used.
struct ResizeCase {
  int w, h, ow, oh, channels;
  std::optional<std::array<float, 4>> box = std::nullopt;
};

// The names are the keys of the script's table F; a new filter must be added in both places.
const char* filter_name(Filter f) {
  switch (f) {
    case Filter::Bilinear: return "bilinear";
    case Filter::Lanczos: return "lanczos";
    case Filter::Bicubic: return "bicubic";
  }
  return "?";
}

}  // namespace

// Writes the input of every case to disk while computing its own result, runs Pillow once over the
// whole list, then compares. One run serves all 21 cases x 3 filters x 2 contents = 126 jobs, so
// Python starts only once.
TEST(ImageResize, MatchesPillowExactly) {
  const std::vector<ResizeCase> cases = {
      {1920, 1080, 640, 640, 3},                              // detector input
      {94, 24, 160, 48, 3},                                   // plate crop to reader input
      {100, 100, 33, 33, 3},                                  // shrink by a non-integer factor
      {120, 90, 40, 30, 3},                                   // shrink by an integer factor
      {64, 48, 128, 96, 3},                                   // enlarge by 2
      {37, 53, 101, 17, 3},                                   // odd sizes, one axis up, one down
      {640, 480, 47, 13, 3},                                  // large reduction: wide kernels
      {31, 17, 31, 40, 3},                                    // vertical pass only
      {31, 17, 60, 17, 3},                                    // horizontal pass only
      {1, 1, 5, 7, 3},                                        // one-pixel source
      {1, 40, 1, 13, 3},                                      // one pixel wide, source and target
      {40, 1, 13, 1, 3},                                      // one pixel high, source and target
      {50, 30, 1, 1, 3},                                      // one-pixel target
      {3, 2, 200, 150, 3},                                    // huge enlargement
      {97, 61, 45, 80, 1},                                    // single channel
      {23, 19, 50, 7, 4},                                     // four channels
      {30, 30, 17, 45, 2},                                    // two channels
      {100, 80, 40, 30, 3, {{10.5f, 5.25f, 90.75f, 77.5f}}},  // fractional source box
      {50, 40, 50, 40, 3, {{2.0f, 3.0f, 50.0f, 40.0f}}},      // same size, shifted box
      {50, 40, 20, 40, 1, {{0.0f, 0.0f, 33.3f, 40.0f}}},      // box narrows one axis only
      {50, 40, 20, 17, 3, {{0.1f, 0.7f, 33.3f, 39.9f}}},      // box edges that round in float
  };
  const Filter filters[] = {Filter::Bilinear, Filter::Lanczos, Filter::Bicubic};

  TempDir dir;
  std::ofstream list(dir.path() / "cases.txt");
  struct Job {
    std::string name;
    cv::Mat expected_ours;
    std::string label;
  };
  std::vector<Job> jobs;
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    for (Filter f : filters) {
      for (bool blocks : {false, true}) {
        // jobs grows by one per pass, so its size is the next free number: c0, c1 and so on. The
        // name ties the list line, the .in file and Pillow's .out file together.
        const std::string name = "c" + std::to_string(jobs.size());
        cv::Mat src = make_image(c.w, c.h, c.channels, seed++, blocks);
        write_file(dir.path() / (name + ".in"), bytes_of(src));
        std::ostringstream line, label;
        // The script takes the line apart in this order, channels before sizes. It resizes two
        // channels as two separate grey planes and reads four as RGBX, so that Pillow treats none
        // of them as alpha.
        line << name << ' ' << c.channels << ' ' << c.w << ' ' << c.h << ' ' << c.ow << ' ' << c.oh << ' '
             << filter_name(f);
        label << c.w << 'x' << c.h << "x" << c.channels << " -> " << c.ow << 'x' << c.oh << ' ' << filter_name(f)
              << (blocks ? " blocks" : " noise");
        cv::Mat ours;
        if (c.box) {
          // Nine significant digits identify a float exactly. 33.3f goes out as 33.2999992; the
          // default six would give 33.3.
          line.precision(9);
          for (float v : *c.box) line << ' ' << v;
          ours = image::resize(src, c.ow, c.oh, f, *c.box);
          label << " box";
        } else {
          ours = image::resize(src, c.ow, c.oh, f);
        }
        list << line.str() << '\n';
        jobs.push_back({name, ours, label.str()});
      }
    }
  }
  // Flushes the list before another process reads it.
  list.close();

  const fs::path script = dir.path() / "oracle.py";
  std::ofstream(script) << kPilScript;
  const std::string cmd = "'" + python() + "' '" + script.string() + "' '" + dir.path().string() + "'";
  // ASSERT, not EXPECT: without the script's output there is nothing to compare.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  for (const auto& job : jobs) {
    const auto expected = read_file(dir.path() / (job.name + ".out"));
    const auto got = bytes_of(job.expected_ours);
    // Equal sizes come first because the loop indexes both buffers by one counter.
    ASSERT_EQ(got.size(), expected.size()) << job.label;
    int max_diff = 0;
    std::size_t first = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      int d = std::abs(int(got[i]) - int(expected[i]));
      if (d > 0 && first == got.size()) first = i;
      max_diff = std::max(max_diff, d);
    }
    EXPECT_EQ(max_diff, 0) << job.label << ", first difference at byte " << first;
  }
}

TEST(ImageResize, ReadsThroughRowStrides) {
  cv::Mat big = make_image(80, 60, 3, 7, false);
  // A view into the larger picture: each row uses 41 x 3 = 123 bytes, yet the next one starts 80 x
  // 3 = 240 bytes on. The clone is packed, so a resize that ignored the stride would give two
  // different results.
  cv::Mat roi = big(cv::Rect(5, 7, 41, 33));
  ASSERT_FALSE(roi.isContinuous());
  for (Filter f : {Filter::Bilinear, Filter::Lanczos}) {
    cv::Mat a = image::resize(roi, 17, 50, f);
    cv::Mat b = image::resize(roi.clone(), 17, 50, f);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  }
  cv::Mat same = image::resize(roi, 41, 33, Filter::Bilinear);
  EXPECT_EQ(cv::norm(same, roi, cv::NORM_INF), 0.0);
  // Even when the size does not change, the result must be a copy and not a view of the source.
  EXPECT_NE(same.data, roi.data);
}

TEST(ImageResize, RefusesBadArguments) {
  const cv::Mat ok = make_image(10, 10, 3, 1, false);
  const std::array<float, 4> full{0, 0, 10, 10};
  struct Case {
    cv::Mat src;
    int w, h;
    std::array<float, 4> box;
    const char* why;
  };
  // Each row breaks one rule: a non-empty source, 8-bit depth, one to four channels, a positive
  // target size, a box inside the source with its edges in order. NaN needs its own row because
  // every ordered comparison with it is false, so a test such as right > width lets it through.
  const Case cases[] = {
      {cv::Mat(), 5, 5, full, "empty"},
      {cv::Mat(10, 10, CV_16UC3, cv::Scalar(0)), 5, 5, full, "16-bit"},
      {cv::Mat(10, 10, CV_8UC(5), cv::Scalar(0)), 5, 5, full, "5 channels"},
      {ok, 0, 5, full, "zero width"},
      {ok, 5, -1, full, "negative height"},
      {ok, 5, 5, {-1, 0, 10, 10}, "negative box"},
      {ok, 5, 5, {0, 0, 10.5f, 10}, "box past the edge"},
      {ok, 5, 5, {6, 0, 5, 10}, "inverted box"},
      {ok, 5, 5, {0, 0, std::numeric_limits<float>::quiet_NaN(), 10}, "NaN box"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(image::resize(c.src, c.w, c.h, Filter::Bilinear, c.box), ValueError) << c.why;
  }
}

// ---- decoding and encoding ----

namespace {

std::vector<std::uint8_t> encode(const std::string& ext, const cv::Mat& m, const std::vector<int>& params = {}) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params)) << ext;
  return out;
}

// Gentle gradients, which JPEG keeps nearly unchanged; noise would lose far too much for a close
// comparison. In 64 pixels of width, x = 32 gives 32 * 255 / 64 = 127.
cv::Mat smooth_image(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h),
                                        static_cast<std::uint8_t>((x + y) % 256));
    }
  }
  return m;
}

}  // namespace

TEST(ImageDecode, PngRoundTripIsExactAndFileMatchesBytes) {
  const cv::Mat src = make_image(33, 21, 3, 9, false);
  const auto png = encode(".png", src);
  const cv::Mat back = image::decode_bytes(png);
  ASSERT_EQ(back.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(back, src, cv::NORM_INF), 0.0);

  TempDir dir;
  write_file(dir.path() / "a.png", png);
  EXPECT_EQ(cv::norm(image::decode_file(dir.path() / "a.png"), src, cv::NORM_INF), 0.0);
  EXPECT_THROW(image::decode_file(dir.path() / "missing.png"), ValueError);
  EXPECT_THROW(image::decode_file(dir.path()), ValueError);
}

TEST(ImageDecode, JpegRoundTripKeepsSizeAndColour) {
  const cv::Mat src = smooth_image(64, 40);
  const auto hi = image::encode_jpeg(src, 95);
  const auto lo = image::encode_jpeg(src, 20);
  EXPECT_LT(lo.size(), hi.size());
  const cv::Mat back = image::decode_bytes(hi);
  ASSERT_EQ(back.size(), src.size());
  ASSERT_EQ(back.type(), CV_8UC3);
  EXPECT_LT(cv::norm(back, src, cv::NORM_L1) / back.total() / 3, 3.0);

  // A pure blue BGR picture stays blue: no channel swap on the way through.
  const cv::Mat blue(16, 16, CV_8UC3, cv::Scalar(255, 0, 0));
  const cv::Scalar mean = cv::mean(image::decode_bytes(image::encode_jpeg(blue, 90)));
  // OpenCV order is blue, green, red: a swap would move the 255 from mean[0] to mean[2].
  EXPECT_GT(mean[0], 240);
  EXPECT_LT(mean[2], 15);

  // Baseline: a SOF0 frame, never a progressive SOF2.
  bool sof0 = false, sof2 = false;
  // Inside JPEG scan data an 0xFF byte is followed by a stuffed 0 or a restart marker, so pixels
  // cannot pass for either frame marker.
  for (std::size_t i = 0; i + 1 < hi.size(); ++i) {
    if (hi[i] == 0xFF && hi[i + 1] == 0xC0) sof0 = true;
    if (hi[i] == 0xFF && hi[i + 1] == 0xC2) sof2 = true;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);

  EXPECT_NO_THROW(image::encode_jpeg(cv::Mat(8, 8, CV_8UC1, cv::Scalar(9)), 50));
  EXPECT_THROW(image::encode_jpeg(src, 0), ValueError);
  EXPECT_THROW(image::encode_jpeg(src, 101), ValueError);
  EXPECT_THROW(image::encode_jpeg(cv::Mat(), 80), ValueError);
  EXPECT_THROW(image::encode_jpeg(cv::Mat(8, 8, CV_8UC4, cv::Scalar(0)), 80), ValueError);
}

// Pictures in the layouts cameras and tools write, made by the imaging library.
constexpr const char* kLayoutsScript = R"(
import sys
from PIL import Image
d = sys.argv[1]
rgb = Image.frombytes('RGB', (37, 23), bytes((i * 7) % 256 for i in range(37 * 23 * 3)))
rgb.convert('CMYK').save(d + '/cmyk.jpg', quality=90)
rgb.convert('L').save(d + '/grey.jpg', quality=90)
rgb.save(d + '/subsampled.jpg', quality=75, subsampling=2)
rgb.save(d + '/progressive.jpg', quality=80, progressive=True)
rgb.convert('P', palette=Image.Palette.ADAPTIVE, colors=16).save(d + '/palette.png', bits=4)
p = rgb.convert('P', palette=Image.Palette.ADAPTIVE, colors=8)
p.save(d + '/palette_trns.png', transparency=3)
rgb.convert('1').save(d + '/bilevel.png')
rgb.convert('LA').save(d + '/grey_alpha.png')
Image.frombytes('I;16', (37, 23), bytes((i * 13) % 256 for i in range(37 * 23 * 2))).save(d + '/grey16.png')
)";

TEST(ImageDecode, JpegAndPngLayoutsDecodeAsOpenCvDecodesThem) {
  TempDir dir;
  const fs::path script = dir.path() / "layouts.py";
  std::ofstream(script) << kLayoutsScript;
  const std::string cmd = "'" + python() + "' '" + script.string() + "' '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // A width of 37 suits no packing: a bilevel row is 4 bytes and 5 bits, a 4-bit palette row 18
  // and a half bytes, and the JPEG's last blocks are partly filled. Errors at row ends show up
  // here.
  for (const char* name : {"cmyk.jpg", "grey.jpg", "subsampled.jpg", "progressive.jpg", "palette.png",
                           "palette_trns.png", "bilevel.png", "grey_alpha.png", "grey16.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat ours = image::decode_file(dir.path() / name);
    // The flags ask OpenCV for what decode_file has to deliver: 8-bit BGR, with any EXIF
    // orientation ignored.
    const cv::Mat theirs = cv::imread((dir.path() / name).string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_EQ(ours.type(), CV_8UC3);
    ASSERT_EQ(ours.size(), cv::Size(37, 23));
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
  }
}

// Interlaced (Adam7) RGB through libpng's writer: neither OpenCV nor the imaging library
// writes them, yet cameras' web interfaces do.
std::vector<std::uint8_t> interlaced_png(const cv::Mat& bgr) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, where setjmp then returns non-zero. The empty
  // vector tells the caller that writing failed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // No file is involved: libpng hands each run of bytes to the callback, which finds the vector
  // through the io pointer and appends.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bgr.cols), static_cast<png_uint_32>(bgr.rows), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows are BGR and PNG stores RGB, so libpng swaps them on the way out.
  png_set_bgr(png);
  std::vector<png_bytep> rows;
  for (int y = 0; y < bgr.rows; ++y) rows.push_back(const_cast<png_bytep>(bgr.ptr<std::uint8_t>(y)));
  // Takes all rows at once, since Adam7 goes over the picture in seven passes.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(ImageDecode, InterlacedPngIsWhole) {
  const cv::Mat picture = make_image(29, 19, 3, 31, false);
  const auto png = interlaced_png(picture);
  ASSERT_FALSE(png.empty());
  // 8 bytes of signature, 8 of chunk length and type, then 12 of IHDR data come before the
  // interlace byte: offset 28.
  ASSERT_EQ(png[28], 1);  // the header's interlace method
  EXPECT_EQ(cv::norm(image::decode_bytes(png), picture, cv::NORM_INF), 0.0);
  // The end chunk takes only 12 bytes, so a cut of 40 reaches into the image data.
  EXPECT_THROW(image::decode_bytes({png.begin(), png.end() - 40}), ValueError);
}

TEST(ImageDecode, ConvertsGreyDeepAndAlphaToEightBitBgr) {
  const cv::Mat grey = make_image(12, 7, 1, 3, false);
  cv::Mat out = image::decode_bytes(encode(".png", grey));
  ASSERT_EQ(out.type(), CV_8UC3);
  std::vector<cv::Mat> planes;
  cv::split(out, planes);
  for (const auto& p : planes) EXPECT_EQ(cv::norm(p, grey, cv::NORM_INF), 0.0);

  cv::Mat deep(5, 6, CV_16UC3, cv::Scalar(0x1234, 0x8000, 0xFFFF));
  out = image::decode_bytes(encode(".png", deep));
  ASSERT_EQ(out.type(), CV_8UC3);
  // Each 16-bit value comes down to its high byte: 0x1234 to 0x12.
  EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(0x12, 0x80, 0xFF));

  cv::Mat rgba(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 0));  // fully transparent: colour kept
  out = image::decode_bytes(encode(".png", rgba));
  ASSERT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 20, 30));
}

TEST(ImageDecode, IgnoresExifOrientation) {
  auto jpeg = image::encode_jpeg(smooth_image(40, 20), 90);
  // APP1 Exif segment, little-endian TIFF block with one entry: Orientation (0x0112) = 6.
  const std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,    'I',  'I',
                                          0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
                                          0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0,    0,    0,    0};
  // Goes in right after the two-byte start marker. The segment's length 0x22 = 34 counts itself
  // but not the marker: 2 + 6 + 8 + 2 + 12 + 4. If orientation 6 were applied, the 40 x 20 picture
  // would come out as 20 x 40.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  const cv::Mat out = image::decode_bytes(jpeg);
  EXPECT_EQ(out.cols, 40);
  EXPECT_EQ(out.rows, 20);
}

TEST(ImageDecode, PixelLimitUsesTheHeaderOfEveryFormat) {
  const cv::Mat src = smooth_image(30, 17);
  struct Case {
    const char* ext;
    std::vector<int> params;
  };
  const Case cases[] = {
      {".png", {}},
      {".jpg", {}},
      {".bmp", {}},
      {".webp", {cv::IMWRITE_WEBP_QUALITY, 101}},  // lossless
      {".webp", {cv::IMWRITE_WEBP_QUALITY, 80}},   // lossy
      {".tiff", {}},
      {".ppm", {}},
      {".pgm", {}},
  };
  for (const auto& c : cases) {
    cv::Mat in = std::string(c.ext) == ".pgm" ? cv::Mat(17, 30, CV_8UC1, cv::Scalar(40)) : src;
    const auto data = encode(c.ext, in, c.params);
    // The limit is inclusive: 30 x 17 = 510 pixels pass at a limit of 510 and are refused at 509.
    const cv::Mat out = image::decode_bytes(data, 30 * 17);
    EXPECT_EQ(out.size(), src.size()) << c.ext;
    EXPECT_THROW(image::decode_bytes(data, 30 * 17 - 1), ValueError) << c.ext;
  }
}

TEST(ImageDecode, RefusesHugeImagesBeforeDecoding) {
  // Headers that announce 60000 x 50000 pixels over a few bytes of data.
  auto jpeg = image::encode_jpeg(smooth_image(16, 16), 80);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // 0xFF 0xC0 opens the baseline frame header: two bytes of length and one of precision follow,
    // then height and width, high byte first. 0xC350 is 50000 and 0xEA60 is 60000.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xC3;  // height 50000
      jpeg[i + 6] = 0x50;
      jpeg[i + 7] = 0xEA;  // width 60000
      jpeg[i + 8] = 0x60;
      break;
    }
  }
  auto png = encode(".png", smooth_image(16, 16));
  // PNG keeps the width at bytes 16 to 19 and the height at 20 to 23, high byte first. The
  // header's checksum is left as it was and no longer matches.
  png[16] = png[20] = 0x00;
  png[17] = png[21] = 0x00;
  png[18] = 0xEA;  // width 60000
  png[19] = 0x60;
  png[22] = 0xC3;  // height 50000
  png[23] = 0x50;
  for (const auto* data : {&jpeg, &png}) {
    try {
      image::decode_bytes(*data);
      ADD_FAILURE() << "accepted a 60000x50000 image";
    } catch (const ValueError& e) {
      // ValueError alone would not do, since broken data raises it too; the size in the text shows
      // which check fired.
      EXPECT_NE(std::string(e.what()).find("60000x50000"), std::string::npos) << e.what();
    }
  }
}

TEST(ImageDecode, DamagedDataNeverCrashes) {
  const auto png = encode(".png", make_image(40, 30, 3, 4, false));
  const auto jpeg = image::encode_jpeg(make_image(40, 30, 3, 5, false), 90);
  std::mt19937 rng(11);
  std::vector<std::uint8_t> noise(500);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());

  struct Case {
    std::vector<std::uint8_t> data;
    const char* what;
  };
  // A plausible opening followed by too little data is the hard case for a parser. The TIFF row,
  // for instance, places its first directory at offset 0x7FFFFFFF in a file of 8 bytes.
  std::vector<Case> must_fail = {
      {{}, "empty"},
      {noise, "noise"},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "GIF"},
      {{png.begin(), png.begin() + 20}, "PNG cut inside the header"},
      {{png.begin(), png.begin() + 60}, "PNG cut inside the data"},
      {{jpeg.begin(), jpeg.begin() + 30}, "JPEG cut before the frame header"},
      {{'B', 'M', 0, 0}, "BMP stub"},
      {{'P', '6', '\n', '#'}, "PNM stub"},
      {{'I', 'I', '*', 0, 0xFF, 0xFF, 0xFF, 0x7F}, "TIFF with a far directory"},
  };
  for (const auto& c : must_fail) {
    EXPECT_THROW(image::decode_bytes(c.data), ValueError) << c.what;
  }
  // A JPEG cut inside its scan: the codec may pad the missing rows; either way no crash.
  for (std::size_t cut : {jpeg.size() / 2, jpeg.size() - 10}) {
    std::vector<std::uint8_t> part(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      const cv::Mat out = image::decode_bytes(part);
      EXPECT_EQ(out.size(), cv::Size(40, 30));
      EXPECT_EQ(out.type(), CV_8UC3);
    } catch (const ValueError&) {
    }
  }
}

namespace {

// One damaged copy of a file; what is matched against may_decode below, so its wording matters.
struct Damaged {
  std::string what;
  std::vector<std::uint8_t> data;
};

// Cut at several points (the JPEG also just before its scan and before its end marker) and
// overwritten in the middle.
std::vector<Damaged> damage(const std::vector<std::uint8_t>& data) {
  std::vector<Damaged> out;
  auto head = [&](std::size_t n) {
    return std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (int percent : {40, 75, 95})
    out.push_back({"cut at " + std::to_string(percent) + "%", head(data.size() * percent / 100)});
  // Of the formats tested here, only JPEG starts with 0xFF. The search begins behind the start
  // marker and stops at the first 0xFF 0xDA, which opens the scan.
  if (data[0] == 0xFF) {
    for (std::size_t i = 2; i + 1 < data.size(); ++i) {
      if (data[i] == 0xFF && data[i + 1] == 0xDA) {
        out.push_back({"cut before the scan", head(i)});
        break;
      }
    }
  }
  // For JPEG this takes the two-byte end marker and a little of the scan, for PNG the checksum of
  // the end chunk.
  out.push_back({"last 4 bytes missing", head(data.size() - 4)});
  auto corrupt = data;
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64 && i < corrupt.size(); ++i) corrupt[i] = 0xFF;
  out.push_back({"64 bytes overwritten in the middle", corrupt});
  return out;
}

}  // namespace

TEST(ImageDecode, RefusesTruncatedOrCorruptData) {
  const cv::Mat picture = make_image(64, 48, 3, 21, false);
  // What each format's codec can tell: JPEG and PNG report every cut and the damaged middle
  // (PNG through its checksums). The others are refused when their pixels are cut off; in BMP,
  // PNM and TIFF the middle is plain pixels that no codec can check, lossy WebP carries no
  // checksum over its data, and a TIFF's last 4 bytes only point to a next directory.
  struct Format {
    const char* name;
    std::vector<std::uint8_t> data;
    std::vector<std::string> may_decode;
  };
  const std::string middle = "64 bytes overwritten in the middle";
  const Format formats[] = {
      {"JPEG", image::encode_jpeg(picture, 90), {}},
      {"progressive JPEG", encode(".jpg", picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), {}},
      {"PNG", encode(".png", picture), {}},
      {"BMP", encode(".bmp", picture), {middle}},
      {"WebP", encode(".webp", picture), {middle}},
      {"TIFF", encode(".tiff", picture), {middle, "last 4 bytes missing"}},
      {"PPM", encode(".ppm", picture), {middle}},
  };
  for (const auto& f : formats) {
    for (const auto& [what, data] : damage(f.data)) {
      SCOPED_TRACE(std::string(f.name) + ", " + what);
      try {
        const cv::Mat out = image::decode_bytes(data);
        // Reaching this line means the damage went unnoticed, which is allowed only for the kinds
        // listed in may_decode. A refusal is accepted for any format.
        EXPECT_NE(std::find(f.may_decode.begin(), f.may_decode.end(), what), f.may_decode.end()) << "decoded";
        EXPECT_EQ(out.size(), cv::Size(64, 48));
      } catch (const ValueError& e) {
        if (std::string(f.name).find("JPEG") != std::string::npos || std::string(f.name) == "PNG") {
          EXPECT_EQ(std::string(e.what()).rfind("cannot decode image: ", 0), 0u) << e.what();
        }
      }
    }
  }
}

TEST(ImageDecode, CodecMessagesGoToTheConsoleAtVerboseLevel) {
  const auto jpeg = image::encode_jpeg(make_image(64, 48, 3, 8, false), 90);
  const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.end() - 300);
  // A bad checksum on an ancillary chunk is only a warning: the picture is whole.
  auto png = encode(".png", make_image(20, 10, 3, 8, false));
  const std::vector<std::uint8_t> text_chunk = {0, 0, 0, 4, 't', 'E', 'X', 't', 'a', 0, 'b', 'c', 0, 0, 0, 0};
  // Offset 33 is the first place behind IHDR: 8 bytes of signature plus a chunk of 4 + 4 + 13 + 4
  // = 25.
  png.insert(png.begin() + 33, text_chunk.begin(), text_chunk.end());

  std::string said;
  console::set_writer([&](std::string_view t) { said.append(t); });
  for (const char* level : {"0", "1"}) {
    // The level changes between calls in one process, so a decoder that kept the first value it
    // read would fail here.
    test_support::ScopedEnv verbose("VANTORIA_VERBOSE", level);
    said.clear();
    try {
      image::decode_bytes(cut);
      ADD_FAILURE() << "a cut JPEG decoded";
    } catch (const ValueError& e) {
      // The refusal carries the codec's words at both levels; only the console output depends on
      // the setting.
      EXPECT_STREQ(e.what(), "cannot decode image: Premature end of JPEG file");
    }
    EXPECT_EQ(image::decode_bytes(png).size(), cv::Size(20, 10));
    EXPECT_EQ(said, std::string(level) == "0" ? ""
                                              : "JPEG decoder: Premature end of JPEG file\n"
                                                "PNG decoder: tEXt: CRC error\n");
  }
  // The writer holds a reference to said, so it must be taken off before said goes out of scope.
  console::set_writer({});
}

TEST(ImageDecode, MutatedImagesPrintNothingToStandardError) {
  const cv::Mat picture = make_image(64, 48, 3, 12, false);
  const std::vector<std::vector<std::uint8_t>> originals = {
      image::encode_jpeg(picture, 90), encode(".jpg", picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
      encode(".jpg", cv::Mat(48, 64, CV_8UC1, cv::Scalar(90))), encode(".png", picture)};
  TempDir dir;
  const fs::path errors = dir.path() / "stderr.txt";
  // The child's standard error goes to a file; the parent reads what it got.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes tell the failures apart: 3 for a redirect that failed, 2 for an exception other
    // than ValueError, 1 for too few refusals. _exit skips the exit handlers and buffers copied
    // from the parent.
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
    ::setenv("VANTORIA_VERBOSE", "0", 1);
    std::mt19937 rng(77);
    // Counted so that the run cannot pass when the changes hardly ever hurt: over 500 of the 2000
    // must be refused.
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
      auto data = originals[i % originals.size()];
      // Three random bytes change, but never the first 8: the signature stays intact and the data
      // reaches the codec of its format.
      for (int k = 0; k < 3; ++k) data[8 + rng() % (data.size() - 8)] = static_cast<std::uint8_t>(rng());
      if (i % 4 == 0) data.resize(8 + rng() % (data.size() - 8));
      try {
        image::decode_bytes(data);
      } catch (const ValueError&) {
        ++refused;
      } catch (...) {
        ::_exit(2);
      }
    }
    ::_exit(refused > 500 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has not exited in this sense, so a crash fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_file(errors), "");
}

TEST(ImageDecode, FilesAreCheckedBeforeTheyAreRead) {
  TempDir dir;
  // A 2 GiB file that starts as a JPEG: refused from its size alone (sparse, takes no space).
  const fs::path big = dir.path() / "big.jpg";
  {
    std::ofstream(big, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
    fs::resize_file(big, 2ull << 30);
  }
  // A header claiming more pixels than the limit, in a file larger than the part read first.
  const fs::path wide = dir.path() / "wide.png";
  {
    auto png = encode(".png", make_image(8, 8, 3, 3, false));
    // 65536 x 65536 is 2^32: a product kept in 32 bits would wrap to 0 and slip under the limit.
    png[16] = 0x00;
    png[17] = 0x01;
    png[18] = 0x00;
    png[19] = 0x00;  // width 65536
    png[20] = 0x00;
    png[21] = 0x01;
    png[22] = 0x00;
    png[23] = 0x00;  // height 65536
    png.resize(3 << 20);
    std::ofstream(wide, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  struct Case {
    fs::path path;
    std::string message;
  };
  // Each message is only the beginning of the expected text, since the check below compares
  // prefixes; the first row stops before the limit's own figure.
  const Case cases[] = {
      {big, "cannot read image file '" + big.string() + "': file of 2147483648 bytes exceeds the limit of"},
      {wide, "image of 65536x65536 pixels exceeds the limit of 100000000 pixels"},
      {dir.path() / "missing.png",
       "cannot read image file '" + (dir.path() / "missing.png").string() + "': No such file or directory"},
      {dir.path(), "cannot read image file '" + dir.path().string() + "': not a regular file"},
  };
  for (const auto& c : cases) {
    try {
      image::decode_file(c.path);
      ADD_FAILURE() << c.path << " decoded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(ImageResize, ExtremeAspectRatiosStayWithinMemoryOfBothImages) {
  // A forked child measures its own peak memory, so earlier tests cannot mask the figure.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // One pixel wide and a million high, so the order of the passes matters. Widening to 640 first
    // would need 640 x 1000000 x 3 bytes, about 1.9 GB, for the intermediate picture; shrinking
    // the height first needs under 2 KB.
    const cv::Mat tall(1'000'000, 1, CV_8UC3, cv::Scalar(10, 20, 30));
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const cv::Mat out = image::resize(tall, 640, 640, Filter::Bilinear);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux counts ru_maxrss in kilobytes. It is a high-water mark, so the difference also covers
    // a buffer that has already been freed; 256 * 1024 allows 256 MiB.
    const long grown_kb = after.ru_maxrss - before.ru_maxrss;
    const bool ok = out.size() == cv::Size(640, 640) && out.at<cv::Vec3b>(320, 320) == cv::Vec3b(10, 20, 30);
    ::_exit(ok && grown_kb < 256 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
