#pragma once

// Value helpers that behave as the Python runtime does where the system's observable
// texts and numbers depend on it (rounding, float text, int()/float() parsing, Unicode
// case and white space, timestamps).

#include <cstdint>
#include <string>
#include <string_view>

namespace vantoria::pycompat {

// round(x, ndigits): the nearest number with ndigits decimals to the exact binary value,
// exact ties to the even digit (round(0.125, 2) == 0.12, round(2.675, 2) == 2.67).
double round_to(double x, int ndigits);

// int(x) of a float: truncated toward zero. NaN throws ValueError "cannot convert float NaN to
// integer", infinity OverflowError "cannot convert float infinity to integer", and a value beyond
// 64 bits OverflowError "int too large to convert".
std::int64_t int_of_float(double x);

// The code point of UTF-8 text at pos, advancing pos past it. A byte that starts no valid sequence
// gives U+DC80..U+DCFF and advances one byte, as Python's surrogateescape decoding does, so nothing
// is dropped (valid UTF-8 never encodes those code points).
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// repr(float): the shortest text that reads back to x ("0.1", "1e-05", "inf", "nan", "12.0").
std::string float_repr(double x);

// int(text): optional blanks around, optional sign, decimal digits with single underscores
// between them. Throws ValueError "invalid literal for int() with base 10: '<text>'" (repr of the
// text); a value beyond 64 bits throws OverflowError.
std::int64_t parse_int(std::string_view text);

// float(text): blanks around, sign, decimal or exponent forms, "inf"/"infinity"/"nan" in any case,
// underscores between digits. Throws ValueError "could not convert string to float: '<text>'".
double parse_float(std::string_view text);

// str.upper() / str.lower() / str.strip() on UTF-8 text with full Unicode rules.
std::string upper(std::string_view utf8);
std::string lower(std::string_view utf8);
std::string strip(std::string_view utf8);

// repr(str): the quoted form Python prints ('abc', "it's", '\n' escaped, non-ASCII printable kept).
std::string repr(std::string_view utf8);

// datetime.now().isoformat(): local time with microseconds ("2026-12-14T06:40:01.123456",
// the fraction left out when it is zero, as Python does).
std::string now_iso_local();

}  // namespace vantoria::pycompat
