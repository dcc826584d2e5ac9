/*
 * Prepares what the vision model is asked and turns its answer into a vehicle record. build_prompt
 * supplies the question and expand_crop the picture around one plate. The answer text then goes
 * through extract_json, which cuts out the JSON object, and to_mmc, which reads the seven
 * attributes and their confidences from it. Nothing is kept between calls; the constant tables are
 * the only shared data, and kFields and kMembers must stay in the same order because they are read
 * by a common index.
 */
#include "enrichment/local_reply.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "enrichment/local_constants.hpp"

namespace vantoria::enrichment::local {
namespace {

constexpr char kPromptText[] =
    "Look at the vehicle that carries the number plate in this picture. Answer with exactly one "
    "JSON object and nothing else. Its keys: \"make\" (the manufacturer), \"model\" (the model "
    "name), \"color\" (the main body colour in one or two plain words), \"type\" (one of sedan, "
    "hatchback, wagon, coupe, convertible, suv, pickup, van, truck, bus, motorcycle, other), "
    "\"plate\" (the plate text exactly as written, without spaces), \"plate_nation\" (the "
    "two-letter ISO 3166 code of the country that issued the plate), \"vehicle_side\" (front or "
    "rear: the side of the vehicle that is seen), and for each of these keys the same key "
    "followed by \"_conf\" holding your confidence as a number from 0 to 1. Write \"unknown\" for "
    "a value you cannot tell, and an empty text for a plate you cannot read.";

constexpr unsigned char kKey = 0x5A;
// Leaves out the terminating NUL, so the deciphered text has exactly the prompt's length.
constexpr std::size_t kPromptSize = sizeof(kPromptText) - 1;

// The prompt is stored enciphered (a position-dependent XOR) so it is not a plain string of the
// program; it is deciphered when an engine is built.
constexpr std::array<unsigned char, kPromptSize> encipher() {
  // The key for position i is the low byte of 0x5A + 7i. At i = 30 that is 90 + 210 = 300, which
  // wraps to 44. build_prompt has to use the same formula, as XOR with the same byte restores the
  // text.
  std::array<unsigned char, kPromptSize> out{};
  for (std::size_t i = 0; i < kPromptSize; ++i)
    out[i] = static_cast<unsigned char>(static_cast<unsigned char>(kPromptText[i]) ^ (kKey + i * 7));
  return out;
}
// Evaluated at compile time, so the running program needs just the enciphered bytes.
constexpr auto kPromptCipher = encipher();

// Each attribute in the order of its key words.
constexpr std::array<Attribute VehicleAttributes::*, kFields.size()> kMembers{
    &VehicleAttributes::make,        &VehicleAttributes::model, &VehicleAttributes::color,
    &VehicleAttributes::type,        &VehicleAttributes::plate, &VehicleAttributes::plate_nation,
    &VehicleAttributes::vehicle_side};

}  // namespace

std::string build_prompt() {
  std::string out(kPromptSize, '\0');
  for (std::size_t i = 0; i < kPromptSize; ++i)
    out[i] = static_cast<char>(kPromptCipher[i] ^ static_cast<unsigned char>(kKey + i * 7));
  return out;
}

// In a 2560x1440 frame, a plate at x 1200-1400 and y 900-945 with expand10 = 120 grows by 2400 and
// 540 pixels per side. Clamping leaves x 0-2560 and y 360-1440, and for target_long = 1280 that
// 2560x1080 crop is halved to 1280x540.
cv::Mat expand_crop(const cv::Mat& frame, const Box& ltrb, long long expand10, long long target_long) {
  const double W = frame.cols, H = frame.rows;
  const double x1 = ltrb[0] * W, y1 = ltrb[1] * H;
  const double x2 = ltrb[2] * W, y2 = ltrb[3] * H;
  const double f = static_cast<double>(expand10) / 10.0;
  // A side shorter than one pixel counts as one, so a box without width or height still gets a
  // margin: 12 pixels on each side at factor 12.
  const double dx = std::max(x2 - x1, 1.0) * f;
  const double dy = std::max(y2 - y1, 1.0) * f;
  const double X1 = std::max(0.0, x1 - dx), Y1 = std::max(0.0, y1 - dy);
  const double X2 = std::min(W, x2 + dx), Y2 = std::min(H, y2 + dy);
  const long long L = pycompat::int_of_float(X1), T = pycompat::int_of_float(Y1);
  const long long R = pycompat::int_of_float(X2), B = pycompat::int_of_float(Y2);
  const long long cw = R - L, ch = B - T;
  // This returns the frame unscaled and sharing the caller's pixels, unlike the copy made below
  // for scale 1. It comes before the sign checks, so one zero side is enough even if the other is
  // negative.
  if (cw == 0 || ch == 0) return frame;
  if (cw < 0) throw ValueError("Coordinate 'right' is less than 'left'");
  if (ch < 0) throw ValueError("Coordinate 'lower' is less than 'upper'");
  if (L >= frame.cols || T >= frame.rows) throw ValueError("the plate box lies outside the frame");
  cv::Mat crop = frame(cv::Rect(static_cast<int>(L), static_cast<int>(T), static_cast<int>(cw), static_cast<int>(ch)));
  const double s = static_cast<double>(target_long) / static_cast<double>(std::max(cw, ch));
  if (s == 1.0) return crop.clone();
  // The product is truncated, so a very thin crop could come to 0: 2560x1 halved gives a height of
  // 0.5. The lower limit of 1 keeps the size valid for the resize.
  const auto w = std::max<long long>(1, static_cast<long long>(static_cast<double>(cw) * s));
  const auto h = std::max<long long>(1, static_cast<long long>(static_cast<double>(ch) * s));
  return image::resize(crop, static_cast<int>(w), static_cast<int>(h), image::Filter::Lanczos);
}

ordered_json extract_json(const ordered_json& answer) {
  if (answer.is_null()) throw ValueError("empty");
  if (!answer.is_string()) throw TypeError("expected a text answer");
  const auto& text = answer.get_ref<const std::string&>();
  if (text.empty()) throw ValueError("empty");
  // Words or code fences around the object are dropped this way. Two objects in one answer are
  // taken as a single span, which is not one JSON value and is left to the reader to refuse.
  const auto i = text.find('{');
  const auto j = text.rfind('}');
  if (i == std::string::npos || j == std::string::npos || j < i) throw ValueError("no json");
  return json::loads(text.substr(i, j - i + 1));
}

// A string is returned as it is, because the repr form would put quotes around it.
std::string python_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : json::python_repr(v); }

ordered_json VehicleAttributes::to_json() const {
  ordered_json out = ordered_json::object();
  // The key words supply the names and kMembers the matching values: "make" becomes "mmc_make" and
  // "mmc_make_conf".
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string key = "mmc_" + std::string(kFields[i]);
    const Attribute& a = this->*kMembers[i];
    out[key] = a.value;
    out[key + "_conf"] = a.conf;
  }
  return out;
}

// Each attribute is read on its own, so a missing or odd value affects that attribute alone. Only
// an answer that is not an object fails as a whole.
VehicleAttributes to_mmc(const ordered_json& object) {
  if (!object.is_object())
    throw AttributeError("'" + json::python_type_name(object) + "' object has no attribute 'get'");
  VehicleAttributes out;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string field(kFields[i]);
    Attribute& a = out.*kMembers[i];
    std::string text;
    // The defaults are for absent keys. A key that is present with null gives the text "None", and
    // a number gives its digits.
    if (auto it = object.find(field); it != object.end()) {
      text = python_text(*it);
    } else {
      text = field == "plate" ? "" : "unknown";
    }
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    // Stripped after line breaks have become blanks, so "Golf\nGTI\n" ends as "Golf GTI".
    a.value = pycompat::strip(text);

    // Stays 0 for an absent key, null, a list or an object. The text "0.9" is parsed as a number,
    // while "high" falls back to 0.
    double conf = 0.0;
    if (auto it = object.find(field + "_conf"); it != object.end()) {
      const auto& c = *it;
      if (c.is_boolean()) {
        conf = c.get<bool>() ? 1.0 : 0.0;
      } else if (c.is_number()) {
        conf = c.get<double>();
      } else if (c.is_string()) {
        try {
          conf = pycompat::parse_float(c.get<std::string>());
        } catch (const ValueError&) {
          conf = 0.0;
        }
      }
    }
    // "nan", "inf" or 1e999 would later be written as invalid JSON; they carry no confidence.
    if (!std::isfinite(conf)) conf = 0.0;
    // Rounded after the finite check; 0.876 is stored as 0.88.
    a.conf = pycompat::round_to(conf, 2);
  }
  return out;
}

}  // namespace vantoria::enrichment::local
