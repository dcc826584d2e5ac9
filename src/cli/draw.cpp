/*
 * Draws plate boxes and labels on a copy of an image and writes images to disk. draw_results takes
 * JSON records, turns each bbox into integers with to_int, builds the label with label_text,
 * measures it with a CliFont and lets label_placement choose the rows. The font is a FreeType face
 * when a candidate file loads and OpenCV's Hershey font otherwise; both treat the given point as
 * the top-left of the text. save_image encodes in memory first and only then writes through a
 * temporary file.
 */
#include "cli/draw.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/read_command.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/pycompat.hpp"

namespace vantoria::cli {

namespace {

using ordered_json = nlohmann::ordered_json;

const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kBlack(0, 0, 0);
constexpr int kLabelGap = 10;
constexpr int kLabelPadding = 5;

class FreeTypeFont : public CliFont {
 public:
  FreeTypeFont(cv::Ptr<cv::freetype::FreeType2> face, int size) : face_(std::move(face)), size_(size) {}

  TextSize measure(const std::string& text) const override {
    if (text.empty()) return {0, 0};
    int below = 0;
    const cv::Size above = face_->getTextSize(text, size_, -1, &below);
    // Filled text is measured one pixel wider and taller than its ink.
    return {above.width - 1, above.height - 1 + below};
  }

  void draw(cv::Mat& bgr, const std::string& text, cv::Point top_left, const cv::Scalar& color) const override {
    if (text.empty()) return;
    int below = 0;
    const cv::Size above = face_->getTextSize(text, size_, -1, &below);
    // With a bottom-left origin the point is the baseline, and the ink reaches above.height - 1
    // rows over it (the other origin sits a whole font height above the baseline).
    face_->putText(bgr, text, {top_left.x, top_left.y + above.height - 1}, size_, color, -1, cv::LINE_AA, true);
  }

 private:
  cv::Ptr<cv::freetype::FreeType2> face_;
  int size_;
};

// Fallback that needs no font file. Its size is fixed by kScale, so the size asked of
// _get_cli_font has no effect here.
class HersheyFont : public CliFont {
 public:
  TextSize measure(const std::string& text) const override {
    int below = 0;
    const cv::Size above = cv::getTextSize(text, kFace, kScale, 1, &below);
    return {above.width, above.height + below};
  }

  void draw(cv::Mat& bgr, const std::string& text, cv::Point top_left, const cv::Scalar& color) const override {
    int below = 0;
    // putText takes the baseline as its origin, so the draw moves down by the height above the
    // baseline to keep top_left at the top of the text.
    const cv::Size above = cv::getTextSize(text, kFace, kScale, 1, &below);
    cv::putText(bgr, text, {top_left.x, top_left.y + above.height}, kFace, kScale, color, 1, cv::LINE_AA);
  }

 private:
  static constexpr int kFace = cv::FONT_HERSHEY_SIMPLEX;
  static constexpr double kScale = 0.4;  // about 9 pixels for capitals, a small default size
};

// Follows Python's int(): floats are cut toward zero (12.9 gives 12, -3.7 gives -3) and strings
// are parsed as integers. Booleans, null, arrays and objects throw TypeError, and a value outside
// int throws OverflowError instead of wrapping.
int to_int(const ordered_json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as unsigned first. Read as int64, 18446744073709551615 would
    // turn into -1 and pass the range check.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                               : (v.get<std::int64_t>() > std::numeric_limits<int>::max() ||
                                  v.get<std::int64_t>() < std::numeric_limits<int>::min()))
      throw OverflowError("bbox value out of range");
    return static_cast<int>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    // Truncating before the range check lets 2147483647.9 through as 2147483647. NaN has to be
    // caught earlier, since it compares false with both limits.
    const double t = std::trunc(d);
    if (t > std::numeric_limits<int>::max() || t < std::numeric_limits<int>::min())
      throw OverflowError("bbox value out of range");
    return static_cast<int>(t);
  }
  if (v.is_string()) {
    const auto n = pycompat::parse_int(v.get<std::string>());
    if (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min())
      throw OverflowError("bbox value out of range");
    return static_cast<int>(n);
  }
  throw TypeError(std::string("int() argument must be a string or a real number, not '") + v.type_name() + "'");
}

// Lowercased so that "PLATE.JPG" chooses the same encoder and parameters as "plate.jpg".
std::string extension_lower(const std::filesystem::path& path) { return pycompat::lower(path_suffix(path)); }

}  // namespace

const std::vector<std::string>& default_font_candidates() {
#if defined(_WIN32)
  static const std::vector<std::string> kCandidates{"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"};
#elif defined(__APPLE__)
  static const std::vector<std::string> kCandidates{"/System/Library/Fonts/Helvetica.ttc",
                                                    "/System/Library/Fonts/SFNSMono.ttf"};
#else
  static const std::vector<std::string> kCandidates{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                                    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
#endif
  return kCandidates;
}

std::unique_ptr<CliFont> _get_cli_font(int size) { return _get_cli_font(size, default_font_candidates()); }

std::unique_ptr<CliFont> _get_cli_font(int size, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // A missing or unreadable file moves on to the next candidate.
    if (::access(candidate.c_str(), R_OK) != 0) continue;
    // Creating the face is inside the try as well, so a failure there also moves on and the loop
    // can still end at the Hershey font.
    try {
      auto face = cv::freetype::createFreeType2();
      face->loadFontData(candidate, 0);
      return std::make_unique<FreeTypeFont>(std::move(face), size);
    } catch (const cv::Exception&) {
      continue;  // not a font file FreeType can open
    }
  }
  return std::make_unique<HersheyFont>();
}

// The label sits above the box when its height fits strictly within y1 - 10, and inside the box
// otherwise. For height 12 and y1 = 100, 90 > 12 gives ty 90, background 73 to 95 and text from
// 78. For y1 = 20, 10 > 12 fails, so ty is 42, the background runs from 25 to 47 and the text
// starts at 30.
LabelPlacement label_placement(int y1, int text_height) {
  const bool room_above = y1 - kLabelGap > text_height;
  const int ty = room_above ? y1 - kLabelGap : y1 + text_height + kLabelGap;
  return {ty, ty - text_height - kLabelPadding, ty + kLabelPadding, ty - text_height};
}

// "AB123" with 0.876 gives "AB123 (0.88)", and a record with neither field gives "N/A (0.00)". An
// ocr_text that is present but no string appears as its JSON text, so null reads "null". A
// confidence that is present but no number throws TypeError.
std::string label_text(const ordered_json& record) {
  std::string text = "N/A";
  if (const auto it = record.find("ocr_text"); it != record.end())
    text = it->is_string() ? it->get<std::string>() : it->dump();
  double conf = 0.0;
  if (const auto it = record.find("ocr_conf"); it != record.end()) {
    if (!it->is_number()) throw TypeError("unsupported format string passed to " + std::string(it->type_name()));
    conf = it->get<double>();
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, " (%.2f)", conf);
  return text + buffer;
}

cv::Mat draw_results(const cv::Mat& image, const std::vector<ordered_json>& results) {
  // The temporary font lives until the end of this full expression, so the reference stays valid
  // for the whole call, and one font serves all records.
  return draw_results(image, results, *_get_cli_font(16));
}

cv::Mat draw_results(const cv::Mat& image, const std::vector<ordered_json>& results, const CliFont& font) {
  // Copying a cv::Mat shares its pixels; clone is what keeps the caller's image unchanged.
  cv::Mat canvas = image.clone();
  for (const auto& record : results) {
    const auto bbox_it = record.find("bbox");
    if (bbox_it == record.end()) throw KeyError("bbox");
    if (!bbox_it->is_array()) throw TypeError("bbox must be a list");
    // Elements after the fourth are ignored; fewer than four fail the call, and the partly drawn
    // canvas is dropped.
    if (bbox_it->size() < 4) throw IndexError("list index out of range");
    const int x1 = to_int((*bbox_it)[0]), y1 = to_int((*bbox_it)[1]);
    const int x2 = to_int((*bbox_it)[2]), y2 = to_int((*bbox_it)[3]);
    // Two one-pixel outlines, so the 2-pixel line grows into the box, not across its edge.
    cv::rectangle(canvas, {x1, y1}, {x2, y2}, kGreen, 1, cv::LINE_8);
    // For a box from (10, 10) to (50, 30) this second outline runs from (11, 11) to (49, 29).
    cv::rectangle(canvas, {x1 + 1, y1 + 1}, {x2 - 1, y2 - 1}, kGreen, 1, cv::LINE_8);

    const std::string text = label_text(record);
    const CliFont::TextSize size = font.measure(text);
    const LabelPlacement at = label_placement(y1, size.height);
    // The background is filled before the text is drawn over it. Records are drawn in order, so a
    // later label covers an earlier one where they overlap.
    cv::rectangle(canvas, {x1, at.background_top}, {x1 + size.width, at.background_bottom}, kGreen, cv::FILLED,
                  cv::LINE_8);
    font.draw(canvas, text, {x1, at.text_top}, kBlack);
  }
  return canvas;
}

void save_image(const cv::Mat& bgr, const std::filesystem::path& path) {
  const std::string ext = extension_lower(path);
  if (ext.empty()) throw ValueError("no file extension to choose the image format by");
  // The writer is looked up by extension, so a made-up base name is enough. Asking first gives the
  // user a plain ValueError instead of an encoder failure.
  if (!cv::haveImageWriter("image" + ext)) throw ValueError("unknown file extension: " + ext);
  std::vector<int> params;
  // Formats other than JPEG and PNG keep an empty parameter list and so use OpenCV's defaults.
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") params = {cv::IMWRITE_JPEG_QUALITY, 75};
  if (ext == ".png") params = {cv::IMWRITE_PNG_COMPRESSION, 6};
  // Encoding into memory means an image that cannot be encoded fails before any file is created.
  std::vector<std::uint8_t> bytes;
  try {
    if (!cv::imencode(ext, bgr, bytes, params)) throw OSError("cannot encode " + path.filename().string());
  } catch (const cv::Exception& e) {
    throw OSError("cannot encode " + path.filename().string() + ": " + e.err);
  }
  // A bare file name has an empty parent path, which stands for the working directory.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw OSError("no folder " + folder.string());
  try {
    files::TempFile temp(path, files::part_suffix());
    temp.open();
    temp.write(bytes.data(), bytes.size());
    temp.commit();
  } catch (const OSError& e) {
    // The reason alone: the temporary file's name means nothing to the user.
    const std::string text = e.what();
    // Cuts the text between the errno tag and the quoted file name: "[Errno 28] No space left on
    // device: '/tmp/a.part'" becomes "No space left on device". Text of another shape is passed on
    // whole.
    const auto open = text.find("] ");
    const auto name = text.rfind(": '");
    throw OSError(text.rfind("[Errno ", 0) == 0 && open != std::string::npos && name != std::string::npos && name > open
                      ? text.substr(open + 2, name - open - 2)
                      : text);
  }
}

}  // namespace vantoria::cli
