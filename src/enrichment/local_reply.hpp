#pragma once

// What the local engine sends for one plate and how it reads the model's answer.

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vantoria::enrichment::local {

using ordered_json = nlohmann::ordered_json;

// The question put to the model with every picture (kept enciphered in the program).
std::string build_prompt();

// The picture for one plate: the box `ltrb` (four fractions of the frame) grown on each side by
// expand10/10 times its own size, clamped to the frame, then scaled (Lanczos) so its longer side
// is target_long. A crop without area gives the frame itself. Works on any channel order.
// Throws IndexError (fewer than four values), TypeError (not numbers), ValueError (a box that
// lies outside the frame or is not finite).
cv::Mat expand_crop(const cv::Mat& frame, const ordered_json& ltrb, long long expand10, long long target_long);

// The JSON value between the first "{" and the last "}" of the answer. Throws ValueError
// "empty" (null or empty text), ValueError "no json", the JSON reader's ValueError, or
// TypeError for an answer that is not text.
ordered_json extract_json(const ordered_json& answer);

// The 14-key vehicle record of a parsed object; throws AttributeError when it is not an object.
ordered_json to_mmc(const ordered_json& object);

// The text a value gives as Python's str() does (None, True, 12, 12.0, ['a'], {'k': 1}).
std::string python_text(const ordered_json& value);

}  // namespace vantoria::enrichment::local
