/*
 * Reads plate texts with an ONNX model. Construction fetches the model and its JSON configuration,
 * chooses the characters a region allows and opens a session, in that order, since the later steps
 * use what the earlier ones stored. A prediction packs the crops into one float batch, runs it
 * once, and decodes each image's scores position by position into a text and a percentage. The
 * current region's name and index list are shared between threads under a mutex; a list is
 * replaced as a whole, so a prediction can finish on the one it took. The sums follow numpy's
 * order of additions, because a different rounding could shift a percentage.
 */
#include "recognition/reader.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "provisioning/models.hpp"
#include "recognition/onnx_runtime.hpp"

namespace vantoria::recognition {
namespace {

using ordered_json = nlohmann::ordered_json;

// ---- small helpers -----------------------------------------------------------------------

const char* kLoadFailed = "Load failed (rv17)";

// A word from a request ends in a log line: control characters are written escaped so it cannot
// forge lines; everything else stays as given.
std::string escape_controls(const std::string& word) {
  std::string out;
  out.reserve(word.size());
  // Taken as unsigned: where char is signed, the bytes of a UTF-8 letter would be negative, pass
  // the test below 0x20 and be escaped. As it is they go through unchanged, while the byte 0x1b
  // becomes the four characters \x1b.
  for (unsigned char c : word) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += pycompat::repr(items[i]);
  }
  return out + "]";
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot open " + path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OSError("cannot read " + path);
  return data;
}

// The interpreter's UTF-8 decoder: the same refusals and the same error texts.
void check_utf8(const std::vector<std::uint8_t>& data) {
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Throws on each call, so the code after a call to it does not run. The range covers the bytes
  // accepted so far: if E2 82 at position 5 ends the data, the text says "bytes in position 5-6".
  auto fail = [&](std::size_t start, std::size_t length, const char* reason) {
    std::string where = length == 1 ? fmt::format("byte 0x{:02x} in position {}", data[start], start)
                                    : fmt::format("bytes in position {}-{}", start, start + length - 1);
    throw ValueError("'utf-8' codec can't decode " + where + ": " + reason);
  };
  while (i < n) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int need = 0;
    // Range allowed for the second byte. Some lead bytes narrow it; the bytes after the second use
    // the plain 0x80 to 0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // After E0 a byte below A0 would be an overlong form, and after ED one above 9F would encode
      // a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // After F0 a byte below 90 would be overlong, and after F4 one above 8F would lie beyond
      // U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      fail(i, 1, "invalid start byte");
    }
    for (int j = 0; j < need; ++j) {
      const std::size_t at = i + 1 + static_cast<std::size_t>(j);
      // Must come before data[at] is read, as a truncated sequence has no such byte.
      if (at >= n) fail(i, 1 + static_cast<std::size_t>(j), "unexpected end of data");
      const std::uint8_t c = data[at];
      const std::uint8_t min = j == 0 ? lo : 0x80, max = j == 0 ? hi : 0xBF;
      if (c < min || c > max) fail(i, 1 + static_cast<std::size_t>(j), "invalid continuation byte");
    }
    i += 1 + static_cast<std::size_t>(need);
  }
}

// np.array(value, dtype=np.float32) for the values a configuration can hold, flattened.
void append_float32(const ordered_json& value, std::vector<float>& out, int depth) {
  // The outermost call passes depth 0; the limit bounds the recursion on deeply nested input.
  if (depth > 32) throw ValueError("setting an array element with a sequence.");
  switch (value.type()) {
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: out.push_back(static_cast<float>(value.get<double>())); break;
    case ordered_json::value_t::boolean: out.push_back(value.get<bool>() ? 1.0f : 0.0f); break;
    case ordered_json::value_t::string:
      out.push_back(static_cast<float>(pycompat::parse_float(value.get_ref<const std::string&>())));
      break;
    case ordered_json::value_t::array: {
      // Nested lists must be rectangular, as for the array library.
      std::size_t inner = 0;
      bool first = true;
      for (const auto& item : value) {
        // SIZE_MAX stands for a scalar, so a list that mixes both, such as [1, [2]], is refused
        // just like sublists of different lengths.
        std::size_t size = item.is_array() ? item.size() : SIZE_MAX;
        if (!first && size != inner) throw ValueError("setting an array element with a sequence.");
        inner = size;
        first = false;
        append_float32(item, out, depth + 1);
      }
      break;
    }
    default: throw TypeError("float() argument must be a string or a real number");
  }
}

// The reference points into config and is valid as long as config lives unchanged.
const ordered_json& required(const ordered_json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) throw KeyError(key);
  return *it;
}

// numpy's float32 pairwise summation (blocks of 8 partial sums up to 128 items, halves beyond).
float pairwise_sum(const float* a, std::int64_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::int64_t i = 8;
    // Full groups of eight go into the partial sums and the rest is added one by one: for n = 20,
    // items 8 to 15 are taken here and 16 to 19 by the loop after the partial sums are joined.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    // Float addition is not associative, so this grouping is part of the result. Reordering it can
    // change the last bits and, after truncation, a confidence.
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::int64_t n2 = n / 2;
  // The split is rounded down to a multiple of eight: 200 items become 96 and 104, not 100 and
  // 100.
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.argmax: the first maximum; a NaN wins at once.
std::int64_t argmax(const float* a, std::int64_t n) {
  std::int64_t best = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(a[i])) return i;
    // The strict comparison keeps the earlier index on a tie.
    if (a[i] > a[best]) best = i;
  }
  return best;
}

// Needs n of at least 1, because x[0] is read at once; decode_reading refuses zero classes before
// it calls this.
void softmax(const float* x, std::int64_t n, float* out) {
  float mx = x[0];
  for (std::int64_t i = 1; i < n; ++i) {
    // A NaN is taken as the maximum on purpose: it then spreads to the whole output instead of
    // being hidden by the comparison.
    if (std::isnan(x[i]) || x[i] > mx) mx = x[i];
    if (std::isnan(mx)) break;
  }
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for finite scores
  // and the sum below is at least 1.
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::exp(x[i] - mx);
  const float s = pairwise_sum(out, n);
  for (std::int64_t i = 0; i < n; ++i) out[i] = out[i] / s;
}

}  // namespace

// ---- free functions ----------------------------------------------------------------------

void print_ocr_v17(const std::string& message) { console::write("\x1b[96m[OCR-V17] " + message + "\x1b[0m\n"); }

// Lists the providers to try, best first. Accelerators that the runtime does not report are left
// out, and the CPU is added without a check so the list is never empty.
std::vector<std::string> reader_providers(std::string_view backend, const std::vector<std::string>& available) {
  auto has = [&](const char* name) { return std::find(available.begin(), available.end(), name) != available.end(); };
  std::vector<std::string> out;
  if (backend == "cpu") {
    // nothing before the CPU
  } else if (backend == "dml") {
    if (has("DmlExecutionProvider")) out.emplace_back("DmlExecutionProvider");
  } else {
    // Any word other than "cpu" and "dml" lands here. With both accelerators available the order
    // is CUDA, DirectML, CPU.
    if (has("CUDAExecutionProvider")) out.emplace_back("CUDAExecutionProvider");
    if (has("DmlExecutionProvider")) out.emplace_back("DmlExecutionProvider");
  }
  out.emplace_back("CPUExecutionProvider");
  return out;
}

// The fraction is cut off, not rounded: 0.9876 gives 98. A NaN, which NaN scores can produce, is
// refused by int_of_float.
int confidence_percent(float product) {
  // A product of probabilities lies in [0, 1], so the percentage fits an int.
  return static_cast<int>(pycompat::int_of_float(static_cast<double>(product) * 100.0));
}

// Takes the best class at each position, restricted to the allowed indices, until the stop index
// or the last position. The confidence is the product of the chosen probabilities, so longer texts
// tend to score lower. scores must hold positions * classes values, one row of classes per
// position.
ReadingPair decode_reading(const float* scores, std::int64_t positions, std::int64_t classes, const IndexList& allowed,
                           const std::vector<std::string>& vocab) {
  float conf = 1.0f;
  std::string text;
  // Nothing was multiplied in yet, so an output without positions gives an empty text with 100
  // percent.
  if (positions <= 0) return {text, confidence_percent(conf)};
  if (classes <= 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  std::vector<float> p(static_cast<std::size_t>(classes)), m(static_cast<std::size_t>(classes));
  const auto vocab_size = static_cast<std::int64_t>(vocab.size());
  for (std::int64_t i = 0; i < positions; ++i) {
    softmax(scores + i * classes, classes, p.data());
    std::fill(m.begin(), m.end(), 0.0f);
    // Allowed indices come from the configuration and may exceed the classes the model really has;
    // those are passed over. Whatever is not allowed keeps the 0 from the fill.
    for (std::int64_t a : allowed)
      if (a >= 0 && a < classes) m[static_cast<std::size_t>(a)] = p[static_cast<std::size_t>(a)];
    const float s = pairwise_sum(m.data(), classes);
    const float* q = p.data();
    // Rescales the allowed probabilities to sum to 1: 0.2 and 0.1 become about 0.67 and 0.33. When
    // the allowed classes have no weight at all, or the sum is NaN, the unrestricted probabilities
    // are used, which also avoids a division by zero.
    if (s > 0.0f) {
      for (auto& v : m) v = v / s;
      q = m.data();
    }
    const std::int64_t k = argmax(q, classes);
    // Done before the stop and skip tests, so those positions count as well: two characters and a
    // stop at 0.9 each give 0.729, reported as 72.
    conf = conf * q[k];
    if (k == vt_anpr_ocr_v17_base::kStopIndex) break;
    const auto& skips = vt_anpr_ocr_v17_base::kSkipIndices;
    if (std::find(std::begin(skips), std::end(skips), k) != std::end(skips)) continue;
    // A class without a vocabulary entry adds no text, though its probability has already been
    // counted.
    if (k < vocab_size) text += vocab[static_cast<std::size_t>(k)];
  }
  return {text, confidence_percent(conf)};
}

// ---- the reader ---------------------------------------------------------------------------

vt_anpr_ocr_v17_base::vt_anpr_ocr_v17_base(const std::string& model_name, const std::string& region,
                                           const std::string& backend, ReaderOptions options)
    : model_name_(model_name), backend_(backend), options_(options), current_region_(resolve_region(region)) {
  verbose_ = console::verbose_level();
  std::string_view name = model_name;
  // The prefix is optional, so "v17_int8" and "int8" name the same model. download_and_load_model
  // strips it again because it is handed the full name.
  if (name.starts_with("v17_")) name.remove_prefix(4);
  // Checked before anything is fetched. Thrown from here it stays a ValueError, whereas failures
  // during loading leave as RuntimeError.
  if (name != "fp32" && name != "int8") throw ValueError("Invalid model: " + model_name);
  if (verbose_ > 0) print_ocr_v17("Initializing V17: " + model_name + ", region: " + region);
  download_and_load_model(model_name);
}

vt_anpr_ocr_v17_base::~vt_anpr_ocr_v17_base() = default;

void vt_anpr_ocr_v17_base::download_and_load_model(const std::string& model_name) {
  std::string name = model_name;
  if (name.starts_with("v17_")) name.erase(0, 4);
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  try {
    Clock::time_point t0{};
    if (verbose_ > 0) {
      print_ocr_v17("Downloading: " + name);
      t0 = Clock::now();
    }
    std::vector<std::string> paths = provisioning::download_anpr_ocr_v17_model(name);
    // Exactly two paths are expected, the model first and its configuration second; load_files
    // relies on that order.
    if (paths.size() != 2) throw RuntimeError(kLoadFailed);
    if (verbose_ > 0) print_ocr_v17(fmt::format("Downloaded in {:.2f}s", seconds_since(t0)));
    // The order matters: the region choice needs the vocabulary and mappings read here, and the
    // session is built from the model bytes read here.
    load_files(paths);
    set_region_internal(current_region_);
    if (verbose_ > 0) {
      print_ocr_v17("Initializing runtime...");
      t0 = Clock::now();
    }
    initialize_backend();
    if (verbose_ > 0) print_ocr_v17(fmt::format("Ready in {:.2f}s", seconds_since(t0)));
  } catch (const Error& e) {
    // Value errors keep their text, for instance a broken UTF-8 message. Other failures, including
    // the RuntimeErrors thrown inside this block, are reduced to the one fixed message.
    if (e.kind() == ErrorKind::Value) throw RuntimeError(e.what());
    throw RuntimeError(kLoadFailed);
  } catch (...) {
    throw RuntimeError(kLoadFailed);
  }
}

// Checks the configuration in local variables and moves it into the members at the end, so a
// refused one leaves no half-filled settings. The model bytes are the exception: they are stored
// at once.
void vt_anpr_ocr_v17_base::load_files(const std::vector<std::string>& paths) {
  model_data_ = read_whole_file(paths[0]);
  if (model_data_.empty()) throw RuntimeError("empty model file");

  const std::vector<std::uint8_t> raw = read_whole_file(paths[1]);
  if (raw.empty()) throw RuntimeError("empty configuration file");
  check_utf8(raw);
  std::string text(raw.begin(), raw.end());
  // The three bytes are valid UTF-8 and have passed check_utf8, so they need a test of their own.
  if (text.starts_with("\xEF\xBB\xBF"))
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  ordered_json config = json::loads(text);
  if (!config.is_object()) throw TypeError("configuration must be an object");

  const ordered_json& vocab = required(config, "vocab");
  if (!vocab.is_array()) throw TypeError("vocab must be a list");
  std::vector<std::string> vocab_list;
  vocab_list.reserve(vocab.size());
  for (const auto& item : vocab) {
    if (!item.is_string()) throw TypeError("vocab entries must be texts");
    vocab_list.push_back(item.get<std::string>());
  }

  NationalMappings mappings = normalize_national_mappings(required(config, "national_mappings"));

  std::vector<float> mean, stdev;
  append_float32(required(config, "mean"), mean, 0);
  append_float32(required(config, "std"), stdev, 0);

  const ordered_json& size = required(config, "input_size");
  if (!size.is_array() || size.size() < 2 || !size[0].is_number_integer() || !size[1].is_number_integer())
    throw TypeError("input_size must be a list of two integers");
  // Height comes first in the configuration, then width; further entries are ignored.
  const auto h = size[0].get<std::int64_t>(), w = size[1].get<std::int64_t>();
  // Positive and small enough that a batch tensor of a few images stays addressable.
  if (h <= 0 || w <= 0 || h > 16384 || w > 16384) throw TypeError("input_size out of range");

  const ordered_json& seq = required(config, "max_seq_length");
  if (!seq.is_number_integer()) throw TypeError("max_seq_length must be an integer");
  // An unsigned number is compared in its own type, because converting a huge one to signed first
  // could make it negative and let it slip under the upper limit.
  if (seq.is_number_unsigned() ? seq.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)
                               : (seq.get<std::int64_t>() > INT32_MAX || seq.get<std::int64_t>() < INT32_MIN))
    throw OverflowError("value too large to convert to int");

  vocab_ = std::move(vocab_list);
  national_mappings_ = std::move(mappings);
  mean_ = std::move(mean);
  std_ = std::move(stdev);
  input_height_ = static_cast<int>(h);
  input_width_ = static_cast<int>(w);
  max_seq_length_ = static_cast<std::int32_t>(seq.get<std::int64_t>());

  // The universal list permits each vocabulary index: four entries give 0, 1, 2, 3. It is built
  // once and shared read-only by whoever selects that region.
  IndexList all(vocab_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i);
  universal_ = std::make_shared<const IndexList>(std::move(all));
}

// Needs model_data_ filled. A listed accelerator may still be skipped by the session, so the log
// line asks the session which provider comes first instead of repeating the request.
void vt_anpr_ocr_v17_base::initialize_backend() {
  ort::SessionOptions options;
  options.providers = reader_providers(backend_, ort::available_providers());
  options.intra_op_threads = options_.intra_op_threads;
  options.allow_spinning = options_.allow_spinning;
  session_ = std::make_unique<ort::Session>(std::span<const std::uint8_t>(model_data_), options);
  if (verbose_ > 0) print_ocr_v17("Backend: " + backend_ + ", Provider: " + provider());
}

// Valid once the session exists. The session's list ends with the CPU provider, so there is a
// first entry.
const std::string& vt_anpr_ocr_v17_base::provider() const { return session_->providers().front(); }

// Works out a choice without storing it. It takes no lock, because the vocabulary, the mappings
// and the universal list are not changed after loading.
vt_anpr_ocr_v17_base::RegionChoice vt_anpr_ocr_v17_base::choose_region(const std::string& region) const {
  const std::string resolved = resolve_region(region);
  const auto n = vocab_.size();
  if (resolved == kUniversalRegion) {
    if (verbose_ >= 1) print_ocr_v17(fmt::format("Region set to: univ (all {} chars)", n));
    return {std::string(kUniversalRegion), universal_};
  }
  if (auto list = find_mapping(national_mappings_, resolved)) {
    if (verbose_ >= 1) print_ocr_v17(fmt::format("Region set to: {} ({} chars)", resolved, list->size()));
    return {resolved, list};
  }
  // Shown whatever the verbosity, since the reader goes on with other characters than were asked
  // for. Words are clipped before they are escaped, so the cut cannot fall inside an escape
  // sequence.
  console::warn("[OCR-V17] Region '" + escape_controls(console::clipped(region)) + "' (resolved: '" +
                escape_controls(console::clipped(resolved)) +
                "') not available in this model. Falling back to 'univ' (all " + std::to_string(n) +
                " chars). Available: " + python_list(available_regions()));
  // The token names the fallback and not the requested word, so current_region() later reports
  // what is really in force.
  return {std::string(kUniversalRegion), universal_};
}

void vt_anpr_ocr_v17_base::set_region_internal(const std::string& region) {
  // Lookup and logging happen before the lock is taken. Under it just the two fields change,
  // together, so the name and the list match for anyone who holds the lock.
  RegionChoice choice = choose_region(region);
  std::lock_guard lock(region_mutex_);
  current_region_ = std::move(choice.token);
  allowed_indices_ = std::move(choice.allowed);
}

void vt_anpr_ocr_v17_base::set_region(const std::string& region) { set_region_internal(region); }

// Gives a caller a choice to pass to predict, leaving the reader's own region as it is for other
// threads.
vt_anpr_ocr_v17_base::RegionChoice vt_anpr_ocr_v17_base::select_region(const std::string& region) const {
  return choose_region(region);
}

std::string vt_anpr_ocr_v17_base::current_region() const {
  std::lock_guard lock(region_mutex_);
  return current_region_;
}

std::vector<std::string> vt_anpr_ocr_v17_base::available_regions() const {
  return recognition::available_regions(national_mappings_);
}

// Returns a shared pointer, not a reference: the list stays alive for a running prediction even
// when set_region replaces it meanwhile.
SharedIndexList vt_anpr_ocr_v17_base::current_allowed() const {
  std::lock_guard lock(region_mutex_);
  return allowed_indices_;
}

// Builds one block in the order image, channel, row, column, with values from 0 to 1. A single
// unsuitable image throws, so the whole batch is refused before the model runs.
std::vector<float> vt_anpr_ocr_v17_base::preprocess_batch(const std::vector<cv::Mat>& images) const {
  const int h = input_height_, w = input_width_;
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  std::vector<float> batch(images.size() * 3 * plane, 0.0f);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const cv::Mat& img = images[i];
    if (img.empty() || img.dims != 2) throw ValueError("image is empty");
    if (img.depth() != CV_8U) throw TypeError("Cannot handle this data type: the image must be 8-bit");
    if (img.channels() != 3) throw ValueError("the image must have 3 channels, not " + std::to_string(img.channels()));
    const cv::Mat resized = image::resize(img, w, h, image::Filter::Bilinear);
    // Each channel fills its own plane. For a 4 wide and 2 high input a plane has 8 values, so the
    // pixel at x = 1, y = 1 has its red at 5, green at 13 and blue at 21.
    float* out = batch.data() + i * 3 * plane;
    for (int y = 0; y < h; ++y) {
      // The pointer is fetched per row, as a matrix may have padding between its rows.
      const std::uint8_t* row = resized.ptr<std::uint8_t>(y);
      for (int x = 0; x < w; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        // Channels reversed: blue-green-red in, red-green-blue to the network.
        for (int c = 0; c < 3; ++c)
          out[static_cast<std::size_t>(c) * plane + at] = static_cast<float>(row[x * 3 + 2 - c]) / 255.0f;
      }
    }
  }
  return batch;
}

// One model run for all images, then one decoding per image, in the same order. A null fixed means
// the reader's current region; otherwise the pointed-to list must be set and serves the whole
// batch.
std::vector<ReadingPair> vt_anpr_ocr_v17_base::predict_batch(const std::vector<cv::Mat>& images,
                                                             const SharedIndexList* fixed) const {
  const std::vector<float> batch = preprocess_batch(images);
  const std::int64_t shape[4] = {static_cast<std::int64_t>(images.size()), 3, input_height_, input_width_};
  const ort::Tensor output = session_->run(shape, batch);
  // The shape is verified before the pointer arithmetic below depends on it. More result rows than
  // images are tolerated and the surplus is ignored.
  if (output.shape.size() != 3 || output.shape[0] < static_cast<std::int64_t>(images.size()) || output.shape[1] < 0 ||
      output.shape[2] < 0)
    throw RuntimeError("the reader model's output is not a (N, T, C) array");
  const std::int64_t positions = output.shape[1], classes = output.shape[2];
  std::vector<ReadingPair> pairs;
  pairs.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The allowed list is taken once per image, so a concurrent switch affects later images only.
    const SharedIndexList allowed = fixed ? *fixed : current_allowed();
    // Start of this image's scores: with 10 positions and 37 classes, image 2 begins at value 740.
    const float* scores = output.data.data() + static_cast<std::int64_t>(i) * positions * classes;
    pairs.push_back(decode_reading(scores, positions, classes, *allowed, vocab_));
  }
  return pairs;
}

ReadingPair vt_anpr_ocr_v17_base::predict(const cv::Mat& image) const {
  // A batch of one yields exactly one pair, so front() is valid. Putting the image in the list
  // copies its header and not its pixels.
  return predict_batch({image}, nullptr).front();
}

std::vector<ReadingPair> vt_anpr_ocr_v17_base::predict(const std::vector<cv::Mat>& images) const {
  // No images means no model run, which would otherwise get a batch dimension of 0.
  if (images.empty()) return {};
  return predict_batch(images, nullptr);
}

std::vector<ReadingPair> vt_anpr_ocr_v17_base::predict(const std::vector<cv::Mat>& images,
                                                       const RegionChoice& region) const {
  if (images.empty()) return {};
  // A choice that was not filled by select_region can hold a null list, which the decoding would
  // dereference. With a valid one, a concurrent set_region has no influence on this call.
  if (!region.allowed) throw ValueError("region choice holds no index list");
  return predict_batch(images, &region.allowed);
}

// Builds a reader with shared ownership, so several users can hold the same loaded model. Loading
// happens inside the constructor, hence its exceptions come out here and no half-ready reader is
// returned.
std::shared_ptr<vt_anpr_ocr_v17_base> vt_anpr_ocr_v17(const std::string& model, const std::string& region,
                                                      const std::string& backend, ReaderOptions options) {
  if (console::verbose_level() > 0) {
    print_ocr_v17("Initializing Vantoria ANPR OCR V17 (2026)");
    print_ocr_v17("Model: " + model + ", Region: " + region + ", Backend: " + backend);
  }
  return std::make_shared<vt_anpr_ocr_v17_base>(model, region, backend, options);
}

}  // namespace vantoria::recognition
