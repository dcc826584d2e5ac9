#pragma once

// What the local engine sends for one plate and how it reads the model's answer.

#include <array>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vantoria::enrichment::local {

using ordered_json = nlohmann::ordered_json;

// The question put to the model with every picture (kept enciphered in the program).
std::string build_prompt();

// A plate's box as fractions of the frame: x1/W, y1/H, x2/W, y2/H.
using Box = std::array<double, 4>;

// The picture for one plate: the box grown on each side by expand10/10 times its own size,
// clamped to the frame, then scaled (Lanczos) so its longer side is target_long. A crop without
// area gives the frame itself. Works on any channel order. Throws ValueError for a box that lies
// outside the frame or is not finite.
cv::Mat expand_crop(const cv::Mat& frame, const Box& ltrb, long long expand10, long long target_long);

// One attribute as the model judged it: its text and its confidence (0 to 1, two decimals).
struct Attribute {
  std::string value;
  double conf = 0.0;
};

// The local engine's record of one plate.
struct VehicleAttributes {
  Attribute make, model, color, type, plate, plate_nation, vehicle_side;

  // The fourteen keys "mmc_make", "mmc_make_conf", ... "mmc_vehicle_side_conf", in that order.
  ordered_json to_json() const;
};

// The JSON value between the first "{" and the last "}" of the answer. Throws ValueError
// "empty" (null or empty text), ValueError "no json", the JSON reader's ValueError, or
// TypeError for an answer that is not text.
ordered_json extract_json(const ordered_json& answer);

// The vehicle record of a parsed answer: texts cleaned of line breaks and blanks around them
// ("unknown" when absent, "" for the plate), confidences as numbers; throws AttributeError when
// the answer is not an object.
VehicleAttributes to_mmc(const ordered_json& object);

// The text a value gives as Python's str() does (None, True, 12, 12.0, ['a'], {'k': 1}).
std::string python_text(const ordered_json& value);

}  // namespace vantoria::enrichment::local
