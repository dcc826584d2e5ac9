/*
 * Decodes base64 by looking each character up in a table built at compile time and packing groups
 * of four 6-bit values into three bytes. A single pass tracks the position in the group, its
 * leftover bits and the padding seen; an unfinished group at the end is an error.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include "common/errors.hpp"

namespace vantoria::base64 {
namespace {

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  // Real values stop at 63, so 0xff can mark characters to skip.
  for (auto& v : t) v = 0xff;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string b64decode(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) throw ValueError("string argument should contain only ASCII characters");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  std::uint8_t left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // A complete padding ends the data; what follows is ignored.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t v = kTable[c];
    if (v == 0xff) continue;
    pads = 0;
    switch (quad_pos) {
      case 0: left = v; break;
      case 1:
        // "TWFu" holds 19, 22, 5, 46: 19 << 2 | 22 >> 4 gives 77, 'M', and the low 4 bits of 22
        // wait in left.
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0f;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (v >> 2)));
        left = v & 0x03;
        break;
      case 3: out.push_back(static_cast<char>((left << 6) | v)); break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // A lone character carries 6 bits, too few for a byte. Whole groups gave 3 bytes each, so 3
  // bytes out means 5 characters.
  if (quad_pos == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" +
                     std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

}  // namespace vantoria::base64
