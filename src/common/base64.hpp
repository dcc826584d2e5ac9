#pragma once

#include <string>
#include <string_view>

namespace vantoria::base64 {

// base64.b64decode(text) as Python decodes it without validation: the standard alphabet,
// characters outside it skipped, decoding ends at the first complete padding. Throws ValueError
// "string argument should contain only ASCII characters", "Incorrect padding" or "Invalid
// base64-encoded string: number of data characters (N) cannot be 1 more than a multiple of 4".
std::string b64decode(std::string_view text);

}  // namespace vantoria::base64
