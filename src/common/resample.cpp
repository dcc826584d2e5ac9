// Separable resampler with the imaging library's 8-bit arithmetic: per-output-pixel kernel
// weights in double precision, normalised, then turned into 22-bit fixed point; a horizontal
// pass into an 8-bit intermediate, then a vertical pass. Every floating-point expression keeps
// the library's operand order and types, because a single differently rounded weight changes
// output pixels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/image.hpp"

namespace vantoria::image {
namespace {

// 8 bits of result, 2 bits of headroom for kernels with negative lobes, in a 32-bit sum.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
constexpr double kPi = 3.14159265358979323846;

double bilinear_filter(double x) {
  if (x < 0.0) x = -x;
  if (x < 1.0) return 1.0 - x;
  return 0.0;
}

double bicubic_filter(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

double sinc_filter(double x) {
  if (x == 0.0) return 1.0;
  x = x * kPi;
  return std::sin(x) / x;
}

double lanczos_filter(double x) {
  if (-3.0 <= x && x < 3.0) return sinc_filter(x) * sinc_filter(x / 3);
  return 0.0;
}

struct Kernel {
  double (*fn)(double);
  double support;
};

Kernel kernel_for(Filter filter) {
  switch (filter) {
    case Filter::Bilinear: return {bilinear_filter, 1.0};
    case Filter::Bicubic: return {bicubic_filter, 2.0};
    case Filter::Lanczos: return {lanczos_filter, 3.0};
  }
  throw ValueError("unknown resampling filter");
}

// Fixed-point weights for one axis: output pixel i reads `count[i]` source pixels from
// `first[i]` with weights weights[i * ksize ...].
struct Axis {
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;
};

Axis precompute(int in_size, float in0, float in1, int out_size, const Kernel& kernel) {
  // The float subtraction is deliberate: the box arrives as single-precision values.
  double scale = static_cast<double>(in1 - in0) / out_size;
  double filterscale = scale < 1.0 ? 1.0 : scale;
  double support = kernel.support * filterscale;
  Axis axis;
  axis.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  // Same bound as the reference implementation's coefficient buffer (in doubles).
  if (static_cast<long long>(out_size) * axis.ksize >
      std::numeric_limits<int>::max() / static_cast<long long>(sizeof(double))) {
    throw ValueError("resize target too large for the reduction factor");
  }
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.weights.assign(static_cast<std::size_t>(out_size) * axis.ksize, 0);
  std::vector<double> k(axis.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    double center = in0 + (xx + 0.5) * scale;
    double ww = 0.0;
    double ss = 1.0 / filterscale;
    // The imaging library's own truncating roundings, kept so that its pixels come out bit for bit.
    // NOLINTBEGIN(bugprone-incorrect-roundings)
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    if (xmax < 0) xmax = 0;
    for (int x = 0; x < xmax; ++x) {
      double w = kernel.fn((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    std::int32_t* out = &axis.weights[static_cast<std::size_t>(xx) * axis.ksize];
    for (int x = 0; x < xmax; ++x) {
      double v = ww != 0.0 ? k[x] / ww : k[x];
      out[x] = v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << kPrecisionBits))
                     : static_cast<std::int32_t>(0.5 + v * (1 << kPrecisionBits));
    }
    // NOLINTEND(bugprone-incorrect-roundings)
    axis.first[xx] = xmin;
    axis.count[xx] = xmax;
  }
  return axis;
}

// The weights of the last few axes this thread resampled: a stream of same-sized images (the
// server's thumbnails, the detector's input) computes its kernel once, not per image.
const Axis& cached_axis(int in_size, float in0, float in1, int out_size, Filter filter) {
  struct Entry {
    int in_size;
    float in0, in1;
    int out_size;
    Filter filter;
    Axis axis;
  };
  constexpr std::size_t kEntries = 4;
  constexpr std::size_t kMaxWeights = 1u << 20;  // larger axes are rare and not kept
  thread_local std::vector<Entry> cache;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const Entry& e = cache[i];
    if (e.in_size == in_size && e.in0 == in0 && e.in1 == in1 && e.out_size == out_size && e.filter == filter) {
      if (i != 0)
        std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(i),
                    cache.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return cache.front().axis;
    }
  }
  Axis axis = precompute(in_size, in0, in1, out_size, kernel_for(filter));
  if (axis.weights.size() > kMaxWeights) {
    thread_local Axis uncached;
    uncached = std::move(axis);
    return uncached;
  }
  if (cache.size() == kEntries) cache.pop_back();
  cache.insert(cache.begin(), Entry{in_size, in0, in1, out_size, filter, std::move(axis)});
  return cache.front().axis;
}

inline std::uint8_t clip8(std::int32_t sum) {
  std::int32_t v = sum >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Integer arithmetic only, so every clone gives the same bytes; AVX2 has a native 32-bit multiply.
// Not under ThreadSanitizer: the clones' resolver runs while the program is being relocated,
// before the sanitizer's runtime is set up, and its instrumented entry crashes the start.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VT_VECTOR_CLONES
#endif

// Resamples along the rows of `in`: output row i is the weighted sum of the source rows that
// axis entry i names, element by element. Integer sums are exact, so blocking the row into
// fixed-width chunks gives the same result as the reference order while letting the compiler
// keep the accumulators in vector registers.
VT_VECTOR_CLONES
void row_band(const cv::Mat& in, cv::Mat& out, const Axis& axis, int y_begin, int y_end) {
  constexpr int kBlock = 32;
  const int n = out.cols * out.channels();
  std::vector<const std::uint8_t*> rows(axis.ksize);
  for (int yy = y_begin; yy < y_end; ++yy) {
    const std::int32_t* k = &axis.weights[static_cast<std::size_t>(yy) * axis.ksize];
    const int count = axis.count[yy];
    for (int y = 0; y < count; ++y) rows[y] = in.ptr<std::uint8_t>(y + axis.first[yy]);
    std::uint8_t* dst = out.ptr<std::uint8_t>(yy);
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      std::int32_t acc[kBlock];
      for (int j = 0; j < kBlock; ++j) acc[j] = kHalf;
      for (int y = 0; y < count; ++y) {
        const std::uint8_t* r = rows[y] + i;
        const std::int32_t w = k[y];
        for (int j = 0; j < kBlock; ++j) acc[j] += r[j] * w;
      }
      for (int j = 0; j < kBlock; ++j) dst[i + j] = clip8(acc[j]);
    }
    for (; i < n; ++i) {
      std::int32_t acc = kHalf;
      for (int y = 0; y < count; ++y) acc += rows[y][i] * k[y];
      dst[i] = clip8(acc);
    }
  }
}

// The horizontal pass runs on eight source rows at once: their bytes are interleaved so that
// one 8-lane vector holds the same element (pixel and channel) of all eight rows, and every tap
// is then one multiply-add per channel with the tap's weight in every lane, as in the vertical
// pass. GCC's generic vectors, so each clone of the functions gets its own instruction set.
// Aligned explicitly: a build for a baseline target would otherwise cap the type's alignment at
// 16 bytes while the AVX2 clone assumes 32.
using Lanes = std::int32_t __attribute__((vector_size(32), aligned(32)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Words8 = std::uint16_t __attribute__((vector_size(16)));
using Dwords4 = std::uint32_t __attribute__((vector_size(16)));
constexpr int kRowGroup = 8;
// Helpers are inlined into each clone, so they are compiled for its instruction set.
#define VT_INLINE inline __attribute__((always_inline))

// Elements [e, e + 16) of eight rows into out[e .. e + 16): an 8 x 16 byte transpose, widened.
VT_INLINE void interleave16(const std::uint8_t* const* rows, int e, Lanes* out) {
  Bytes16 v[kRowGroup];
  for (int r = 0; r < kRowGroup; ++r) std::memcpy(&v[r], rows[r] + e, sizeof(Bytes16));
  Words8 pairs[8];  // rows 2i and 2i+1: [0] elements 0-7, [1] elements 8-15
  for (std::ptrdiff_t i = 0; i < 4; ++i) {
    pairs[2 * i] = reinterpret_cast<Words8>(
        __builtin_shufflevector(v[2 * i], v[2 * i + 1], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    pairs[2 * i + 1] = reinterpret_cast<Words8>(
        __builtin_shufflevector(v[2 * i], v[2 * i + 1], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
  }
  Dwords4 quads[8];  // rows 4j..4j+3, elements 4q..4q+3 at [4j + q]
  for (std::ptrdiff_t j = 0; j < 2; ++j) {
    for (std::ptrdiff_t h = 0; h < 2; ++h) {
      const Words8 a = pairs[4 * j + h];
      const Words8 b = pairs[4 * j + 2 + h];
      quads[4 * j + 2 * h] = reinterpret_cast<Dwords4>(__builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11));
      quads[4 * j + 2 * h + 1] = reinterpret_cast<Dwords4>(__builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15));
    }
  }
  // Element pairs of eight rows each, widened by a plain loop the vectoriser turns into
  // zero-extending loads.
  std::uint8_t bytes[16 * kRowGroup];
  for (std::ptrdiff_t q = 0; q < 4; ++q) {
    const Dwords4 a = quads[q];
    const Dwords4 b = quads[4 + q];
    const Dwords4 e01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Dwords4 e23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    std::memcpy(bytes + 32 * q, &e01, sizeof e01);
    std::memcpy(bytes + 32 * q + 16, &e23, sizeof e23);
  }
  std::int32_t* ints = reinterpret_cast<std::int32_t*>(out + e);
  for (int i = 0; i < 16 * kRowGroup; ++i) ints[i] = bytes[i];
}

// Source rows [y, y + rows) of `in`, resampled along x into the same rows of `out`; fewer than
// eight rows repeat the last one and drop its extra results. `spread` holds in.cols * C vectors.
template <int C>
VT_VECTOR_CLONES void column_group(const cv::Mat& in, cv::Mat& out, const Axis& axis, int y, int rows, Lanes* spread) {
  const std::uint8_t* src[kRowGroup];
  for (int r = 0; r < kRowGroup; ++r) src[r] = in.ptr<std::uint8_t>(y + std::min(r, rows - 1));
  const int elements = in.cols * C;
  int e = 0;
  for (; e + 16 <= elements; e += 16) interleave16(src, e, spread);
  for (; e < elements; ++e) {
    for (int r = 0; r < kRowGroup; ++r) spread[e][r] = src[r][e];
  }
  std::uint8_t* dst[kRowGroup];
  for (int r = 0; r < rows; ++r) dst[r] = out.ptr<std::uint8_t>(y + r);
  for (int xx = 0; xx < out.cols; ++xx) {
    const std::int32_t* k = &axis.weights[static_cast<std::size_t>(xx) * axis.ksize];
    const Lanes* p = spread + static_cast<std::size_t>(axis.first[xx]) * C;
    Lanes acc[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[c] = Lanes{} + kHalf;
    const int count = axis.count[xx];
    for (int t = 0; t < count; ++t, p += C) {
      const Lanes w = Lanes{} + k[t];
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[c] += p[c] * w;
    }
    // Lane r becomes row r's pixel, its channels in successive bytes.
    Lanes pixel = {};
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      Lanes v = acc[c] >> kPrecisionBits;
      v = v < 0 ? 0 : v;
      v = v > 255 ? 255 : v;
      pixel |= v << (8 * c);
    }
    // A 3-byte pixel is written as 4 bytes whose last one the next pixel overwrites.
    if (C == 3 && xx + 1 < out.cols) {
      for (int r = 0; r < rows; ++r) {
        const std::int32_t value = pixel[r];
        std::memcpy(dst[r] + static_cast<std::ptrdiff_t>(xx) * C, &value, 4);
      }
    } else {
      for (int r = 0; r < rows; ++r) {
        const std::int32_t value = pixel[r];
        std::memcpy(dst[r] + static_cast<std::ptrdiff_t>(xx) * C, &value, C);
      }
    }
  }
}

template <int C>
void column_band(const cv::Mat& in, cv::Mat& out, const Axis& axis, int y_begin, int y_end) {
  // A plain int buffer aligned by hand: attributes of a template argument are dropped, so
  // std::vector<Lanes> would not align its elements.
  constexpr std::size_t kPerLanes = sizeof(Lanes) / sizeof(std::int32_t);
  thread_local std::vector<std::int32_t> buffer;
  buffer.resize((static_cast<std::size_t>(in.cols) * C + 1) * kPerLanes);
  void* start = buffer.data();
  std::size_t space = buffer.size() * sizeof(std::int32_t);
  auto* spread = static_cast<Lanes*>(std::align(alignof(Lanes), sizeof(Lanes), start, space));
  for (int y = y_begin; y < y_end; y += kRowGroup)
    column_group<C>(in, out, axis, y, std::min(kRowGroup, y_end - y), spread);
  // A huge row's buffer is not kept by every thread that once met one.
  if (buffer.size() > (1u << 19)) std::vector<std::int32_t>().swap(buffer);
}

// Output rows are independent, so bands of them run on OpenCV's thread pool; the bytes do not
// depend on how the rows are split.
#if defined(__SANITIZE_THREAD__)
// OpenCV's pool (TBB on Debian) hands bands over with atomics ThreadSanitizer cannot see, so
// every band would be reported as a race: one band at a time there.
constexpr bool kParallelBands = false;
#else
constexpr bool kParallelBands = true;
#endif

template <typename Band>
void in_bands(int rows, const Band& band) {
  constexpr int kRowsPerBand = 64;
  const int bands = (rows + kRowsPerBand - 1) / kRowsPerBand;
  if (bands <= 1 || !kParallelBands) {
    band(0, rows);
    return;
  }
  cv::parallel_for_(cv::Range(0, bands),
                    [&](const cv::Range& r) { band(r.start * kRowsPerBand, std::min(rows, r.end * kRowsPerBand)); });
}

void row_pass(const cv::Mat& in, cv::Mat& out, const Axis& axis) {
  in_bands(out.rows, [&](int y0, int y1) { row_band(in, out, axis, y0, y1); });
}

// Resamples along the columns of `in` (out has in's rows and the axis' columns).
void column_pass(const cv::Mat& in, cv::Mat& out, const Axis& axis) {
  in_bands(out.rows, [&](int y0, int y1) {
    switch (in.channels()) {
      case 1: return column_band<1>(in, out, axis, y0, y1);
      case 2: return column_band<2>(in, out, axis, y0, y1);
      case 3: return column_band<3>(in, out, axis, y0, y1);
      default: return column_band<4>(in, out, axis, y0, y1);
    }
  });
}

}  // namespace

cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter, const std::array<float, 4>& box) {
  if (src.empty()) throw ValueError("cannot resize an empty image");
  if (src.depth() != CV_8U || src.channels() < 1 || src.channels() > 4) {
    throw ValueError("resize needs an 8-bit image with 1 to 4 channels");
  }
  if (src.dims != 2) throw ValueError("resize needs a two-dimensional image");
  if (width < 1 || height < 1) throw ValueError("height and width must be > 0");
  for (float v : box) {
    if (!std::isfinite(v)) throw ValueError("box values must be finite");
  }
  if (box[0] < 0 || box[1] < 0) throw ValueError("box offset can't be negative");
  if (box[2] > src.cols || box[3] > src.rows) throw ValueError("box can't exceed original image size");
  if (box[2] - box[0] < 0 || box[3] - box[1] < 0) throw ValueError("box can't be empty");

  if (width == src.cols && height == src.rows && box[0] == 0 && box[1] == 0 && box[2] == width && box[3] == height) {
    return src.clone();
  }

  const bool need_horizontal = width != src.cols || box[0] != 0 || box[2] != width;
  const bool need_vertical = height != src.rows || box[1] != 0 || box[3] != height;

  const Axis horiz = cached_axis(src.cols, box[0], box[2], width, filter);  // copied: the next lookup may move it
  Axis vert = cached_axis(src.rows, box[1], box[3], height, filter);

  // The horizontal pass first, as the reference does, unless its intermediate (target width x
  // source rows) would dwarf both images, as for a 1 x 1,000,000 source: then the vertical
  // pass first, so memory stays within a small multiple of the source and the target.
  if (need_horizontal && need_vertical) {
    const long long rows_read = static_cast<long long>(vert.first[height - 1]) + vert.count[height - 1] - vert.first[0];
    const long long intermediate = static_cast<long long>(width) * rows_read;
    const long long bound =
        4 * (static_cast<long long>(src.rows) * src.cols + static_cast<long long>(width) * height) + (1 << 20);
    if (intermediate > bound) {
      cv::Mat vertical(height, src.cols, src.type());
      row_pass(src, vertical, vert);
      cv::Mat out(height, width, src.type());
      column_pass(vertical, out, horiz);
      return out;
    }
  }

  cv::Mat current = src;
  // The intermediate lives on in a per-thread buffer: large fresh allocations come back from the
  // system as new pages each call, and faulting them in cost more than the resampling itself.
  // A buffer beyond this size is given back after the call, so one huge image does not stay
  // resident in every worker thread.
  constexpr std::size_t kKeepBytes = 64u << 20;
  thread_local cv::Mat tmp_buffer;
  struct Release {
    ~Release() {
      if (tmp_buffer.total() * tmp_buffer.elemSize() > kKeepBytes) tmp_buffer.release();
    }
  } release;
  if (need_horizontal) {
    // Only the source rows the vertical pass will read are resampled.
    const int first_row = vert.first[0];
    const int last_row = vert.first[height - 1] + vert.count[height - 1];
    for (int& f : vert.first) f -= first_row;
    if (last_row > first_row) {
      tmp_buffer.create(last_row - first_row, width, src.type());
      column_pass(src.rowRange(first_row, last_row), tmp_buffer, horiz);
      current = tmp_buffer;
    } else {
      current = cv::Mat(0, width, src.type());
    }
  }
  if (need_vertical) {
    cv::Mat out(height, current.cols, src.type());
    row_pass(current, out, vert);
    return out;
  }
  return current.clone();  // never hand out the per-thread buffer
}

cv::Mat resize(const cv::Mat& src, int width, int height, Filter filter) {
  return resize(src, width, height, filter, {0.0f, 0.0f, static_cast<float>(src.cols), static_cast<float>(src.rows)});
}

}  // namespace vantoria::image
