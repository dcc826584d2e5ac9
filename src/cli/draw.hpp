#pragma once

// Marking plates on a copy of an image: a green 2-pixel box per plate and a green label with
// the plate text and reading confidence above it (inside the box's top edge when there is no
// room above), and saving the marked image by its file extension.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vantoria::cli {

// A label font: measures a text's ink and draws it with the ink's top-left at a point.
class CliFont {
 public:
  struct TextSize {
    int width;
    int height;
  };
  virtual ~CliFont() = default;
  virtual TextSize measure(const std::string& text) const = 0;
  virtual void draw(cv::Mat& bgr, const std::string& text, cv::Point top_left, const cv::Scalar& color) const = 0;
};

// The system's font files tried in order (DejaVu Sans, then Liberation Sans on Linux).
const std::vector<std::string>& default_font_candidates();

// The first candidate that loads as a TrueType font at `size` pixels; when none does, OpenCV's
// built-in Hershey font at its own small size.
std::unique_ptr<CliFont> _get_cli_font(int size = 16);
std::unique_ptr<CliFont> _get_cli_font(int size, const std::vector<std::string>& candidates);

// Where a label goes for a box whose top edge is y1: text line ty, background rows and the top of
// the text.
struct LabelPlacement {
  int ty;
  int background_top;
  int background_bottom;
  int text_top;
};
LabelPlacement label_placement(int y1, int text_height);

// "<ocr_text or N/A> (<ocr_conf with two decimals>)".
std::string label_text(const nlohmann::ordered_json& record);

// A marked copy of an 8-bit BGR image; the image given is not changed. A record without a usable
// `bbox` fails the whole call (KeyError, IndexError, ValueError or TypeError).
cv::Mat draw_results(const cv::Mat& image, const std::vector<nlohmann::ordered_json>& results);
cv::Mat draw_results(const cv::Mat& image, const std::vector<nlohmann::ordered_json>& results, const CliFont& font);

// Writes the image in the format its extension names (JPEG at quality 75, PNG at compression
// level 6) through a temporary file renamed into place, so a failed write leaves any earlier file
// whole. An extension no encoder knows gives ValueError "unknown file extension: <ext>".
void save_image(const cv::Mat& bgr, const std::filesystem::path& path);

}  // namespace vantoria::cli
