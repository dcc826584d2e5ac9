// Result drawing: label geometry, label text, box and label pixels, fonts, saving.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/draw.hpp"
#include "common/errors.hpp"

namespace vantoria::cli {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// A font whose text is always 30 x 15 pixels and leaves one black pixel at its top-left.
class FixedFont : public CliFont {
 public:
  // A constant size lets the expected pixels be worked out by hand: for a box top of 40 the text
  // starts at row 40 - 10 - 15 = 15.
  TextSize measure(const std::string&) const override { return {30, 15}; }
  void draw(cv::Mat& bgr, const std::string&, cv::Point top_left, const cv::Scalar& color) const override {
    // The single pixel records where the caller placed the text.
    bgr.at<cv::Vec3b>(top_left) = cv::Vec3b(color[0], color[1], color[2]);
  }
};

// Without a confidence the key is left out altogether, not set to null, so the default for a
// missing key is what gets tested.
ordered_json record(ordered_json bbox, std::optional<double> conf = 0.9) {
  ordered_json r = ordered_json::object();
  r["ocr_text"] = "AB12";
  if (conf) r["ocr_conf"] = *conf;
  r["bbox"] = std::move(bbox);
  return r;
}

TEST(LabelPlacement, AboveTheBoxOnlyWhenThereIsRoom) {
  struct Case {
    int y1, height, ty, background_top, background_bottom, text_top;
  };
  // With room above, ty is y1 - 10; otherwise it is y1 + 25 in these rows. The background runs
  // from ty - 20 to ty + 5 and the text starts at ty - 15, all for a height of 15. In the last row
  // 26 - 10 = 16 just exceeds 15, and the background top of -4 shows that placement does not clamp
  // to the image.
  const Case cases[] = {
      {40, 15, 30, 10, 35, 15},  // room above
      {12, 15, 37, 17, 42, 22},  // top of the image: inside the box
      {25, 15, 50, 30, 55, 35},  // y1 - 10 equal to the height counts as no room
      {26, 15, 16, -4, 21, 1},
  };
  for (const auto& c : cases) {
    const LabelPlacement p = label_placement(c.y1, c.height);
    EXPECT_EQ(p.ty, c.ty) << c.y1;
    EXPECT_EQ(p.background_top, c.background_top) << c.y1;
    EXPECT_EQ(p.background_bottom, c.background_bottom) << c.y1;
    EXPECT_EQ(p.text_top, c.text_top) << c.y1;
  }
}

TEST(LabelText, TwoDecimalsAndDefaults) {
  ordered_json no_text = ordered_json::object();
  no_text["bbox"] = {0, 0, 1, 1};
  // 0.125 is exact in binary and so a true tie, which goes to the even digit: 0.12, not 0.13. A
  // missing confidence prints as 0.00 and a missing text as N/A.
  const std::pair<ordered_json, std::string> cases[] = {
      {record({0, 0, 1, 1}, 1.0), "AB12 (1.00)"},
      {record({0, 0, 1, 1}, 0.876), "AB12 (0.88)"},
      {record({0, 0, 1, 1}, 0.125), "AB12 (0.12)"},
      {record({0, 0, 1, 1}, std::nullopt), "AB12 (0.00)"},
      {no_text, "N/A (0.00)"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(label_text(r), text);
}

TEST(DrawResults, BoxGrowsInwardAndLabelSitsAboveOnACopy) {
  const cv::Mat image(100, 120, CV_8UC3, cv::Scalar(90, 90, 90));
  // A plain Mat copy shares its pixels, so only a clone can show later whether the input was drawn
  // on.
  const cv::Mat before = image.clone();
  // The fractional 10.9 tells truncation from rounding: the left edge must land on column 10, not
  // 11.
  const cv::Mat out = draw_results(image, {record({10.9, 40, 60, 80})}, FixedFont());
  const cv::Vec3b green(0, 255, 0), grey(90, 90, 90), black(0, 0, 0);
  // Takes x before y, while OpenCV's at() wants the row first.
  auto at = [&](int x, int y) { return out.at<cv::Vec3b>(y, x); };
  EXPECT_EQ(at(10, 40), green);  // x1 truncated toward zero
  EXPECT_EQ(at(11, 41), green);  // second outline, inside
  EXPECT_EQ(at(12, 42), grey);   // the box is outline only
  EXPECT_EQ(at(9, 60), grey);    // nothing outside the box edge
  EXPECT_EQ(at(60, 80), green);
  EXPECT_EQ(at(59, 79), green);
  EXPECT_EQ(at(10, 15), black);  // text top-left at y1 - 10 - height
  // The background's edges are inclusive: with x1 = 10 and a text width of 30, column 40 is still
  // green and column 41 is not.
  EXPECT_EQ(at(40, 10), green);  // background from (x1, 10) to (x1 + width, 35)
  EXPECT_EQ(at(40, 35), green);
  EXPECT_EQ(at(41, 20), grey);
  EXPECT_EQ(at(20, 9), grey);
  EXPECT_EQ(at(20, 36), grey);
  // The largest difference over all pixels is zero only when the input is unchanged.
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);

  const cv::Mat empty = draw_results(image, {}, FixedFont());
  EXPECT_EQ(cv::norm(empty, image, cv::NORM_INF), 0.0);
  // Even with nothing to draw the result has its own pixel buffer, so a caller may change it
  // without touching the input.
  EXPECT_NE(empty.data, image.data);
}

TEST(DrawResults, UnusableBoxFailsTheWholeCall) {
  const cv::Mat image(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
  ordered_json no_box = ordered_json::object();
  no_box["ocr_text"] = "X";
  // Each kind of bad box has its own error type: no box at all, too few numbers, a text in place
  // of a number, and a null.
  EXPECT_THROW(draw_results(image, {no_box}, FixedFont()), KeyError);
  EXPECT_THROW(draw_results(image, {record({1, 2, 3})}, FixedFont()), IndexError);
  EXPECT_THROW(draw_results(image, {record({1, 2, "x", 4})}, FixedFont()), ValueError);
  EXPECT_THROW(draw_results(image, {record({1, 2, nullptr, 4})}, FixedFont()), TypeError);
}

TEST(CliFont, TrueTypeFirstHersheyWhenNoFileLoads) {
  const std::string label = "AB12CDE (0.87)";
  // The first path does not exist, so a real font here proves that the search goes on to the next
  // candidate. The size limits below need the first default font to be installed.
  const auto dejavu = _get_cli_font(16, {"/nonexistent/font.ttf", default_font_candidates().front()});
  // One path is missing and the other names a file that is not a font, so both ways of failing to
  // load lead to the fallback.
  const auto fallback = _get_cli_font(16, {"/nonexistent/a.ttf", "/etc/hostname"});
  const CliFont::TextSize big = dejavu->measure(label);
  const CliFont::TextSize small = fallback->measure(label);
  // DejaVu Sans at 16 pixels: capitals and brackets about 15 pixels from top to bottom.
  EXPECT_GE(big.height, 13);
  EXPECT_LE(big.height, 17);
  EXPECT_GT(big.width, 90);
  EXPECT_GT(small.height, 5);
  EXPECT_LT(small.height, big.height);

  // The drawn ink starts at the given top-left row.
  cv::Mat canvas(40, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  // Black on a white canvas, so the ink can be found by brightness alone.
  dejavu->draw(canvas, label, {5, 10}, cv::Scalar(0, 0, 0));
  cv::Mat ink;
  // The upper limit of 200 counts the grey, smoothed edges of the letters as ink but leaves out
  // nearly white pixels.
  cv::inRange(canvas, cv::Scalar(0, 0, 0), cv::Scalar(200, 200, 200), ink);
  const cv::Rect box = cv::boundingRect(ink);
  EXPECT_NEAR(box.y, 10, 1);
  // The drawn height must agree with measure(), since the label's background is sized before the
  // text is drawn.
  EXPECT_NEAR(box.height, big.height, 1);
  EXPECT_NEAR(box.x, 5, 2);
}

TEST(SaveImage, FormatByExtensionAndCleanRefusals) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vt_cli_save_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const cv::Mat image(30, 40, CV_8UC3, cv::Scalar(10, 200, 30));
  // The upper-case extension checks that the format is chosen without regard to case. PNG is
  // lossless, so the pixels must come back exactly.
  save_image(image, dir / "a.PNG");
  const cv::Mat back = cv::imread((dir / "a.PNG").string());
  EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
  save_image(image, dir / "b.jpg");
  // JPEG is lossy, so only the size is compared.
  EXPECT_EQ(cv::imread((dir / "b.jpg").string()).size(), image.size());

  // An existing file under a refused name shows whether a refusal comes before the target is
  // opened and emptied.
  std::ofstream(dir / "keep.xyz") << "earlier";
  const std::pair<const char*, const char*> refused[] = {{"keep.xyz", "unknown file extension: .xyz"},
                                                         {"noext", "no file extension to choose the image format by"},
                                                         {"c.gif", "unknown file extension: .gif"}};
  for (const auto& [name, message] : refused) {
    try {
      save_image(image, dir / name);
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  std::ifstream kept(dir / "keep.xyz");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "earlier");
  // The three entries are a.PNG, b.jpg and keep.xyz; a fourth would mean that a refused save left
  // a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);
  // Failed EXPECT checks do not end the test, so the folder is removed after them as well.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantoria::cli
