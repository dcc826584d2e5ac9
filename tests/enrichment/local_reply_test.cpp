/*
 * Covers the steps around a vision model's reply: cutting and scaling the image that is sent,
 * building the prompt, pulling the JSON object out of the answer text and turning it into a flat
 * record. The functions are called directly with small literal inputs, and no model runs. Crop
 * pixels are compared with Pillow, run through a Python helper, so the C++ code has to reproduce
 * its rounding and Lanczos filter byte for byte. The expected record texts follow Python's
 * notation too, such as None and True.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/python_oracle.hpp"
#include "enrichment/local_reply.hpp"

namespace vantoria::enrichment::local {
namespace {

using nlohmann::json;

TEST(LocalReply, CropGrowsAroundThePlateAndScalesToTheTargetLongSide) {
  struct Case {
    int w, h;
    // Left, top, right and bottom as fractions of the frame; expand10 is the growth on each side
    // in tenths of the box size, so 120 means twelve times.
    Box ltrb;
    long long expand10, target;
    cv::Size size;
  };
  // The first case worked through: the box is 480..576 by 540..594, so 96 x 54. Twelve times that
  // is 1152 and 648 on each side, which the frame edges cut to 0..1728 by 0..1080. Scaling by 1280
  // / 1728 gives 1280 x 800. A box without area counts as one pixel per side, so 960 grows by 12
  // each way to 948..972.
  const std::vector<Case> cases = {
      {1920, 1080, {0.25, 0.5, 0.3, 0.55}, 120, 1280, {1280, 800}},  // crop 0,0-1728,1080
      {1920, 1080, {0.25, 0.5, 0.3, 0.55}, 10, 1280, {1280, 720}},   // crop 384,486-672,648
      {1920, 1080, {0.5, 0.5, 0.5, 0.5}, 120, 1280, {1280, 1280}},   // crop 948,528-972,552
      {1920, 1080, {0.5, 0.5, 0.5, 0.5}, 0, 1280, {1920, 1080}},     // no area: the frame
      {1000, 800, {0.0, 0.0, 1.0, 1.0}, 10, 500, {500, 400}},
      {100, 40, {0.1, 0.1, 0.2, 0.2}, 10, 10, {10, 4}},  // 30 x 12 crop
  };
  for (const auto& c : cases) {
    cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(expand_crop(frame, c.ltrb, c.expand10, c.target).size(), c.size)
        << c.ltrb[0] << "," << c.ltrb[1] << " " << c.expand10;
  }
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3));
  // With nothing to cut, the result shares the frame's pixel buffer, so writing to it would change
  // the frame as well.
  EXPECT_EQ(expand_crop(frame, {0.5, 0.5, 0.5, 0.5}, 0, 1280).data, frame.data);
  // The box lies wholly outside: its left edge grows back only to 4800 while the right edge is cut
  // to 1920, which leaves no valid crop.
  EXPECT_THROW(expand_crop(frame, {3.0, 3.0, 3.5, 3.5}, 10, 1280), ValueError);
}

TEST(LocalReply, CropPixelsMatchTheImagingLibrary) {
  cv::Mat frame(48, 64, CV_8UC3);
  // The channels vary differently over x and y, so swapped axes, swapped channels or a shift by
  // one pixel would show. The modulus keeps the product within a byte.
  for (int y = 0; y < frame.rows; ++y)
    for (int x = 0; x < frame.cols; ++x) frame.at<cv::Vec3b>(y, x) = {uchar(x * 4), uchar(y * 5), uchar((x * y) % 251)};
  struct Case {
    Box ltrb;
    long long expand10, target;
  };
  const std::vector<Case> cases = {
      {{0.4, 0.4, 0.5, 0.5}, 12, 100}, {{0.1, 0.2, 0.9, 0.7}, 5, 20}, {{0.5, 0.5, 0.6, 0.55}, 120, 64}};
  json table = json::array();
  for (const auto& c : cases) table.push_back({{"ltrb", c.ltrb}, {"e", c.expand10}, {"t", c.target}});
  const std::string pixels(reinterpret_cast<const char*>(frame.data), frame.total() * 3);
  // The reference cuts box edges with int(), which drops the fraction, and resizes only when the
  // scale differs from 1. Output sizes are truncated as well, but never below 1.
  json expected = oracle::python_oracle(
      R"(
from PIL import Image
import base64
raw = base64.b64decode(cases["pixels"])
img = Image.frombytes("RGB", (64, 48), raw)
out = []
for c in cases["table"]:
    W, H = img.size
    l, t, r, b = c["ltrb"]
    x1, y1, x2, y2 = l * W, t * H, r * W, b * H
    f = c["e"] / 10
    dx = max(x2 - x1, 1.0) * f
    dy = max(y2 - y1, 1.0) * f
    box = (int(max(0, x1 - dx)), int(max(0, y1 - dy)), int(min(W, x2 + dx)), int(min(H, y2 + dy)))
    crop = img.crop(box)
    s = c["t"] / max(crop.size)
    if s != 1.0:
        crop = crop.resize((max(1, int(crop.size[0] * s)), max(1, int(crop.size[1] * s))), Image.LANCZOS)
    out.append([crop.size[0], crop.size[1], base64.b64encode(crop.tobytes()).decode()])
)",
      {{"pixels",
        [&] {
          // Base64 takes 4 characters per 3 bytes begun: 64 x 48 x 3 = 9216 bytes become 12288.
          // The closing NUL that EVP_EncodeBlock adds falls on the string's own terminator.
          std::string b64(4 * ((pixels.size() + 2) / 3), '\0');
          b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                     reinterpret_cast<const unsigned char*>(pixels.data()), pixels.size()));
          return b64;
        }()},
       {"table", table}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cv::Mat got = expand_crop(frame, cases[i].ltrb, cases[i].expand10, cases[i].target);
    ASSERT_EQ(got.cols, expected[i][0].get<int>());
    ASSERT_EQ(got.rows, expected[i][1].get<int>());
    // A crop can be a view into a wider frame with gaps between its rows; cloning packs the rows
    // so they can be read as one run of bytes.
    cv::Mat packed = got.isContinuous() ? got : got.clone();
    std::string bytes(reinterpret_cast<const char*>(packed.data), packed.total() * 3);
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and turns padding into zero bytes, so
    // the output can be up to 2 bytes too long. The spare room holds them and the second resize
    // cuts them off.
    std::string want(bytes.size() + 3, '\0');
    const std::string b64 = expected[i][2];
    want.resize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), b64.size()));
    want.resize(bytes.size());
    EXPECT_EQ(bytes, want) << "case " << i;
  }
}

TEST(LocalReply, TheObjectIsTakenFromTheFirstToTheLastBrace) {
  EXPECT_EQ(extract_json("Here it is: {\"make\": \"Ford\"} Hope that helps."), ordered_json({{"make", "Ford"}}));
  EXPECT_EQ(extract_json("```json\n{\"a\": {\"b\": 1}}\n```"), ordered_json({{"a", {{"b", 1}}}}));
  struct Bad {
    ordered_json text;
    std::string message;  // empty: the JSON reader's own
  };
  // Taking everything between the outermost braces means that two objects in a row, or one brace
  // too many, reach the parser as a single invalid text. That failure must also arrive as
  // ValueError, as any other type would escape the catch below.
  const std::vector<Bad> bad = {{"", "empty"},
                                {nullptr, "empty"},
                                {"no braces here", "no json"},
                                {"} backwards {", "no json"},
                                {"{\"a\": 1} {\"b\": 2}", ""},
                                {"{\"a\": 1}}", ""}};
  for (const auto& b : bad) {
    try {
      extract_json(b.text);
      ADD_FAILURE() << b.text.dump();
    } catch (const ValueError& e) {
      if (!b.message.empty()) {
        EXPECT_EQ(std::string(e.what()), b.message);
      }
    }
  }
  EXPECT_THROW(extract_json(12), TypeError);
}

TEST(LocalReply, RecordsFollowTheFieldsWithTextsAndRoundedConfidences) {
  // An empty object still yields the complete record, with its keys in this order and a default
  // for each missing field.
  const auto empty = to_mmc(ordered_json::object()).to_json();
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mmc_make", "mmc_make_conf", "mmc_model", "mmc_model_conf", "mmc_color",
                                            "mmc_color_conf", "mmc_type", "mmc_type_conf", "mmc_plate",
                                            "mmc_plate_conf", "mmc_plate_nation", "mmc_plate_nation_conf",
                                            "mmc_vehicle_side", "mmc_vehicle_side_conf"}));
  EXPECT_EQ(empty["mmc_make"], "unknown");
  EXPECT_EQ(empty["mmc_plate"], "");
  EXPECT_EQ(empty["mmc_vehicle_side_conf"], 0.0);

  struct Case {
    ordered_json object;
    std::string key;
    ordered_json expected;
  };
  // Defaults apply to absent keys only: a plate that is present but null becomes the text "None".
  // 0.125 is exact in binary, so it is a true tie and rounds to the even digit, 0.12. Confidences
  // that are not finite numbers fall to 0.0, but large ones are not clamped, so 95 stays 95.0.
  const std::vector<Case> cases = {
      {{{"plate", nullptr}}, "mmc_plate", "None"},
      {{{"make", true}}, "mmc_make", "True"},
      {{{"model", 12}}, "mmc_model", "12"},
      {{{"model", 12.0}}, "mmc_model", "12.0"},
      {{{"model", {"A", 1}}}, "mmc_model", "['A', 1]"},
      {{{"color", "dark\nblue "}}, "mmc_color", "dark blue"},
      {{{"color", "\r\n red\t"}}, "mmc_color", "red"},
      {{{"make_conf", 0.876}}, "mmc_make_conf", 0.88},
      {{{"make_conf", 0.125}}, "mmc_make_conf", 0.12},
      {{{"make_conf", " 0.456 "}}, "mmc_make_conf", 0.46},
      {{{"make_conf", "high"}}, "mmc_make_conf", 0.0},
      {{{"make_conf", nullptr}}, "mmc_make_conf", 0.0},
      {{{"make_conf", {0.5}}}, "mmc_make_conf", 0.0},
      {{{"make_conf", 95}}, "mmc_make_conf", 95.0},
      {{{"make_conf", true}}, "mmc_make_conf", 1.0},
      {{{"make_conf", "nan"}}, "mmc_make_conf", 0.0},
      {{{"make_conf", "inf"}}, "mmc_make_conf", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_mmc(c.object).to_json()[c.key], c.expected) << c.object.dump();
  const auto extra = to_mmc({{"make", "Audi"}, {"note", "a free text"}}).to_json();
  // Seven fields with one confidence each make 14 keys, whatever else the reply holds.
  EXPECT_EQ(extra.size(), 14u);
  EXPECT_FALSE(extra.contains("note"));
  EXPECT_THROW(to_mmc(ordered_json::array()), AttributeError);
}

TEST(LocalReply, ThePromptAsksForEveryField) {
  const std::string prompt = build_prompt();
  for (const char* field : {"\"make\"", "\"model\"", "\"color\"", "\"type\"", "\"plate\"", "\"plate_nation\"",
                            "\"vehicle_side\"", "_conf", "JSON"})
    EXPECT_NE(prompt.find(field), std::string::npos) << field;
  EXPECT_EQ(prompt, build_prompt());
}

}  // namespace
}  // namespace vantoria::enrichment::local
