/*
 * Reproduces Python's conversions between numbers and text, along with its rounding, quoting,
 * trimming, case mapping and timestamps. Rounding goes through exact decimal text, which is then
 * read back as the nearest double. The two parsers first reduce their input to ASCII, check the
 * grammar by hand and quote the offending text with repr in their errors. Decoding turns each
 * invalid UTF-8 byte into a lone surrogate, which the parsers refuse and repr prints as an escape.
 * The one object kept between calls is a C locale made on first use.
 */
#include "common/pycompat.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::pycompat {

namespace {

// Beyond these Python returns x itself, or a zero of x's sign.
constexpr int kMaxRoundDigits = 323;
// The largest double, about 1.8e308, is less than half of 10^309, so rounding at -309 or below can
// only give zero.
constexpr int kMinRoundDigits = -308;
// Python's default cap on the digits int() reads.
constexpr std::size_t kMaxIntDigits = 4300;

std::vector<UChar32> decode(std::string_view text) {
  std::vector<UChar32> out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(static_cast<UChar32>(next_code_point(text, i)));
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// str.isspace(): bidirectional class WS, B or S, or category Zs.
bool is_space(UChar32 c) {
  // 0x1C to 0x1F count as space here but not in is_ascii_space, which the number parsers use for
  // trimming.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  const auto dir = u_charDirection(c);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

// str.isprintable() for one character.
bool is_printable(UChar32 c) {
  // The blank needs its own test because its category, space separator, is refused below. A
  // no-break space is refused and ends up as \xa0 in repr.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What int() and float() read: non-ASCII white space becomes a blank and decimal digits
// of any script ASCII digits; any other non-ASCII character makes the text unreadable.
bool to_ascii_number_text(std::string_view text, std::string& out) {
  out.clear();
  for (UChar32 c : decode(text)) {
    // DEL (127) is left out on purpose of the comparison: it is neither space nor digit and ends
    // in the refusal below, as do surrogates from invalid bytes. The Arabic-Indic digit U+0663
    // becomes '3'.
    if (c < 127) {
      out.push_back(static_cast<char>(c));
    } else if (is_space(c)) {
      out.push_back(' ');
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(c)));
    } else {
      return false;
    }
  }
  return true;
}

// An underscore is allowed only between two ASCII digits.
bool underscores_valid(std::string_view s) {
  // "1_000" passes; "_1", "1_" and "1__0" fail.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is folded, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal text (already checked) to the nearest double, independent of the C locale.
double decimal_to_double(const std::string& s) {
  // Created once, thread-safely, and kept for the life of the process. With it the decimal point
  // is "." whatever locale the program has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// [digits][.digits][(e|E)[sign]digits] with at least one mantissa digit.
bool is_decimal_literal(std::string_view s) {
  // "1.", ".5" and "1e5" pass, "." and "1e" fail. The caller has already removed the sign.
  // Hexadecimal and other forms that strtod would take are refused here.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// The first `limit` characters of repr(text), as Python's "%.200R" gives them.
std::string repr_prefix(std::string_view text, std::size_t limit) {
  const std::string full = repr(text);
  std::string out;
  std::size_t count = 0;
  // Counting decoded characters instead of bytes means a multi-byte character is never cut in
  // half.
  for (UChar32 c : decode(full)) {
    if (count++ == limit) break;
    append_utf8(out, c);
  }
  return out;
}

// Carries from the right: "199" becomes "200", and "99" grows to "100".
void increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

double parse_decimal(const std::string& s) {
  double value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves value untouched when out of range, so strtod decides instead: infinity for
  // an overflow, zero or a tiny value for an underflow.
  if (result.ec == std::errc::result_out_of_range) return decimal_to_double(s);
  return value;
}

// Rounding to tens, hundreds, ...: the exact integer part decides, the fraction only
// breaks what would otherwise be a tie.
double round_to_tens(double x, int ndigits) {
  // With ndigits -2, 250 splits into head "2" and tail "50": an exact tie with an even head,
  // giving 200. 350 has the odd head "3" and gives 400, while 250.5 is past the tie because of its
  // fraction and gives 300.
  const double whole = std::trunc(x);
  const bool has_fraction = whole != x;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
  std::string digits(buf, r.ptr);
  const auto k = static_cast<std::size_t>(-ndigits);
  // Pads so that head keeps at least one digit: 7 at -2 becomes "007", head "0" and tail "07", and
  // rounds to 0.
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  std::string head = digits.substr(0, digits.size() - k);
  const std::string tail = digits.substr(digits.size() - k);
  bool up;
  if (tail[0] != '5') {
    up = tail[0] > '5';
  } else if (has_fraction || tail.find_first_not_of('0', 1) != std::string::npos) {
    up = true;
  } else {
    up = (head.back() - '0') % 2 == 1;
  }
  if (up) increment_digits(head);
  // The sign comes from x itself, so -7 at -2 gives -0.0 as Python does.
  std::string text = std::signbit(x) ? "-" : "";
  text += head;
  text.append(k, '0');
  const double value = parse_decimal(text);
  // Rounding up can leave the range of a double: 1.7e308 at -308 becomes 2e308.
  if (std::isinf(value)) throw OverflowError("rounded value too large to represent");
  return value;
}

}  // namespace

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || ndigits > kMaxRoundDigits) return x;
  // The product keeps the sign, so a negative x gives -0.0.
  if (ndigits < kMinRoundDigits) return 0.0 * x;
  if (ndigits < 0) return round_to_tens(x, ndigits);
  // to_chars with a precision is exact and breaks exact ties to even.
  char buf[720];
  // The longest text is a sign, 309 integer digits, a point and 323 decimals, 634 characters in
  // all, so the buffer is large enough and the error code needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  return parse_decimal(std::string(buf, r.ptr));
}

// Takes the shortest round-trip digits in scientific form and lays them out again by Python's
// rules. 123.5 arrives as "1.235e+02": digits "1235", exponent 2, point 3, so the text is "123" +
// "." + "5".
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits are 0.d1d2... times 10**point
  const auto n = static_cast<int>(digits.size());
  // Python switches to an exponent below 1e-4 and from 1e16 on. 0.0001 has point -3 and stays
  // positional; 0.00001 has point -4 and becomes "1e-05"; 1e16 has point 17 and becomes "1e+16".
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (point <= 0) {
    out += "0.";
    // For 0.00012 the digits are "12" and point is -3, so three zeros go in between.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // 1200.0 has digits "12" and point 4: two zeros fill the gap, and ".0" marks it as a float.
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::int64_t parse_int(std::string_view text) {
  const auto invalid = [&] { return ValueError("invalid literal for int() with base 10: " + repr_prefix(text, 200)); };
  std::string ascii;
  if (!to_ascii_number_text(text, ascii)) throw invalid();
  std::string_view s = ascii;
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t end = 0;
  std::size_t digits = 0;
  while (end < s.size() && (is_digit(s[end]) || s[end] == '_')) {
    if (is_digit(s[end])) ++digits;
    ++end;
  }
  const std::string_view number = s.substr(0, end);
  // Runs on the sign-free part, so "+", "-" and "_" alone all fail for want of a digit.
  if (digits == 0 || !underscores_valid(number)) throw invalid();
  // Checked before the trailing text, so an overlong number followed by junk reports the limit,
  // not an invalid literal. Underscores are not counted.
  if (digits > kMaxIntDigits) {
    throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                     " digits) for integer string conversion: value has " + std::to_string(digits) +
                     " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  if (!trim_ascii(s.substr(end)).empty()) throw invalid();
  unsigned __int128 magnitude = 0;
  bool too_large = false;
  for (char c : number) {
    if (c == '_') continue;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Allows 2^63 because it is the magnitude of the smallest int64; the test after the loop
    // refuses it for positive numbers. Stopping here also keeps the 128-bit product from
    // overflowing, however many digits follow.
    if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) {
      too_large = true;
      break;
    }
  }
  if (too_large || (!negative && magnitude > static_cast<unsigned __int128>(INT64_MAX))) {
    throw OverflowError("Python int too large to convert to C long");
  }
  // Negating as unsigned avoids signed overflow for 2^63, which has no positive int64.
  return negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

double parse_float(std::string_view text) {
  const auto invalid = [&] { return ValueError("could not convert string to float: " + repr(text)); };
  std::string ascii;
  if (!to_ascii_number_text(text, ascii)) throw invalid();
  if (ascii.find('_') != std::string::npos) {
    // Validated before removal, since afterwards "1__0" would look like "10". The digit rule also
    // refuses underscores inside words such as "in_f".
    if (!underscores_valid(ascii)) throw invalid();
    std::erase(ascii, '_');
  }
  std::string_view s = trim_ascii(ascii);
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  if (!is_decimal_literal(body)) throw invalid();
  // s still carries its sign, which strtod reads. A value too large, such as "1e999", gives
  // infinity and no error, as in Python.
  return decimal_to_double(std::string(s));
}

std::string upper(std::string_view utf8) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language, such as the Turkish
  // dotted i. The length may change: "ß" becomes "SS". Unlike in strip, invalid bytes do not
  // survive, because fromUTF8 replaces them with U+FFFD.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower(std::string_view utf8) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string strip(std::string_view utf8) {
  // Work on byte positions so that text between the ends is kept byte for byte.
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An invalid byte gives a negative c and ends the trimming, so it is kept.
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Going backwards stops at begin. For text made only of white space begin already equals length,
  // so the result is empty.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !is_space(c)) break;
    end = prev;
  }
  return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string repr(std::string_view utf8) {
  const auto chars = decode(utf8);
  bool has_single = false;
  bool has_double = false;
  for (UChar32 c : chars) {
    has_single |= c == '\'';
    has_double |= c == '"';
  }
  // Double quotes are used only when they avoid escaping: it's becomes "it's", while text holding
  // both kinds goes in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  for (UChar32 c : chars) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x7F || is_printable(c)) {
      append_utf8(out, c);
    } else {
      const auto u = static_cast<unsigned>(c);
      if (u <= 0xFF) {
        std::snprintf(buf, sizeof buf, "\\x%02x", u);
      } else if (u <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", u);
      }
      out += buf;
    }
  }
  out += quote;
  return out;
}

std::string now_iso_local() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder: -1
  // microsecond becomes second -1 with fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf);
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", fraction);
    out += buf;
  }
  return out;
}

std::int64_t int_of_float(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  // 2^63 is exact in a double; anything at or beyond it (either sign but -2^63) does not fit.
  if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) throw OverflowError("int too large to convert");
  // The cast drops the fraction. It is defined only for values in range, so the checks above must
  // come first.
  return static_cast<std::int64_t>(x);
}

// pos must be below the text's size, because U8_NEXT reads the first byte without testing the
// length.
char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  // ICU's macros index with 32 bits; a longer text is read from a window that still holds any
  // whole sequence starting at pos.
  const std::size_t window = std::min<std::size_t>(utf8.size() - pos, 4);
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s + pos, i, static_cast<std::int32_t>(window), c);
  // U8_NEXT may have moved i over several bytes of a broken sequence, so i is ignored and just one
  // byte is consumed. ASCII bytes always decode, so the failing byte is at least 0x80 and 0xFF
  // becomes U+DCFF.
  if (c < 0) {
    const char32_t escaped = 0xDC00 + s[pos];
    ++pos;
    return escaped;
  }
  pos += static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

}  // namespace vantoria::pycompat
