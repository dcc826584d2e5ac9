/*
 * Holds the pycompat helpers to Python's own answers for rounding, float text, number parsing,
 * text handling and the local timestamp. Case tables go to Python in one process per test, and the
 * results are walked by index beside the inputs. Where Python may raise, kTry brings the exception
 * back as data, so refusals and their messages can be compared too. Doubles cross as hex text and
 * sample texts as byte lists, which keeps rounding and encoding out of the exchange. The code
 * point test works the other way round: Python sends its Unicode tables and C++ checks its helpers
 * against them.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "common/python_oracle.hpp"

using namespace vantoria;
using nlohmann::json;

namespace {

// The macro checks nothing, so c must be a code point no higher than 0x10FFFF. It advances n by
// the bytes written: U+00E9 gives C3 A9 and n = 2.
std::string utf8(char32_t c) {
  std::uint8_t buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Comparing bits tells -0.0 from 0.0, which == would call equal. NaNs match whatever their sign or
// payload, because Python's hex text is just "nan" for them.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// strtod reads C hex floats and also the "inf" and "nan" that Python's float.hex() writes.
double from_hex(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Magnitudes across the whole range and values near decimal ties, from a fixed seed.
std::vector<double> random_doubles(std::size_t count) {
  std::mt19937_64 rng(20261214);
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0: {
        // Random bits can form an infinity or NaN, about once in 2048 draws. Those are dropped, so
        // the result may hold fewer than count values.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) out.push_back(d);
        break;
      }
      // Thousandths from -1000 to just under 1000. A draw of 1125 gives -998.875, an exact tie
      // when rounding to two digits.
      case 1: out.push_back(static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0); break;
      // An integer below 100000 divided by a power of two up to 2^29, such as 5 / 8 = 0.625, again
      // a tie at two digits. The cast to int comes before the minus sign, since negating the
      // unsigned remainder would wrap.
      default: out.push_back(std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 30)));
    }
  }
  return out;
}

// Python's answer for each case: ["ok", value] or [exception name, message].
constexpr const char* kTry = R"(
def attempt(f, *a):
    try:
        return ["ok", f(*a)]
    except Exception as e:
        return [type(e).__name__, str(e)]
)";

}  // namespace

// Exact ties go to the even digit, so 2.5 becomes 2 at zero digits, while 2.675 gives 2.67 because
// its stored value lies just below the tie. Digit counts of 400 and -400 reach beyond what a
// double power of ten can hold. The random values take digit counts from -1 to 7 in turn.
TEST(PyRound, MatchesPythonRound) {
  // clang-format off
  std::vector<std::pair<double, int>> cases = {
      {0.125, 2}, {0.375, 2}, {2.675, 2}, {0.0063, 4}, {3.0 / 480, 4}, {0.5, 0}, {1.5, 0},
      {2.5, 0}, {-2.5, 0}, {-0.5, 0}, {-0.001, 2}, {-0.0, 1}, {1e300, 2}, {5e-324, 323},
      {5e-324, 400}, {1.0, -400}, {-7.0, -400}, {0.045, 2}, {1.005, 2}, {123456.789, -2},
      {1250.0, -2}, {1350.0, -2}, {150.0, -2}, {250.0, -2}, {250.0000001, -2}, {-250.0, -2},
      {49.0, -2}, {50.0, -2}, {51.0, -2}, {-4.0, -1}, {999.5, -3}, {1e22, -22}, {5e22, -23},
      {1.7976931348623157e308, -308}, {1.7976931348623157e308, -307}, {HUGE_VAL, 2},
      {-HUGE_VAL, -2}, {NAN, 3}, {0.285, 2}, {0.615, 2}, {12.0, 3}};
  // clang-format on
  for (double d : random_doubles(3000)) cases.push_back({d, static_cast<int>(cases.size() % 9) - 1});
  json table = json::array();
  // The table is an array, so the braced pair is appended as one row [hex, n].
  for (auto& [x, n] : cases) table.push_back({oracle::hex_double(x), n});
  // round() with a digit count returns a float even for 0 digits, so hex() works on it and keeps
  // the sign of results such as -0.0 for -0.5.
  const json expected = oracle::python_oracle(
      std::string(kTry) + "out = [attempt(lambda x, n: round(float.fromhex(x), n).hex(), x, n) for x, n in cases]",
      table);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [x, n] = cases[i];
    SCOPED_TRACE(oracle::hex_double(x) + " to " + std::to_string(n));
    if (expected[i][0] == "ok") {
      const double want = from_hex(expected[i][1]);
      const double got = pycompat::round_to(x, n);
      EXPECT_TRUE(same_double(got, want)) << got << " vs " << want;
    } else {
      // Rounding the largest double at -308 digits would give 2e308, beyond the range of a double.
      // Overflow is the one failure allowed here; another name means the case itself is wrong.
      ASSERT_EQ(expected[i][0], "OverflowError");
      try {
        pycompat::round_to(x, n);
        ADD_FAILURE() << "no error";
      } catch (const OverflowError& e) {
        EXPECT_EQ(e.what(), expected[i][1].get<std::string>());
      }
    }
  }
}

TEST(PyFloatRepr, MatchesPythonRepr) {
  // clang-format off
  std::vector<double> cases = {0.0, -0.0, 0.1, 0.1 + 0.2, 1e-5, 1e-4, 0.0001234, 1e16, 9999999999999998.0,
                               1e15, 12.0, 100.0, 1.5e300, -1.5e-300, 5e-324, 1.7976931348623157e308,
                               123456789012345680.0, 1e22, 0.5, -2.675, HUGE_VAL, -HUGE_VAL, NAN, -NAN,
                               2.0 / 3, 1234.5e-10};
  // clang-format on
  for (double d : random_doubles(3000)) cases.push_back(d);
  json table = json::array();
  for (double x : cases) table.push_back(oracle::hex_double(x));
  const json expected = oracle::python_oracle("out = [repr(float.fromhex(x)) for x in cases]", table);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pycompat::float_repr(cases[i]), expected[i].get<std::string>()) << oracle::hex_double(cases[i]);
  }
}

// Single underscores may stand between digits, so 1_000 reads as 1000 while 1__0 and 1_ are
// refused. Digits and white space beyond ASCII count as well, but U+200B is not white space. The
// 4301-digit texts lie one past CPython's default limit of 4300 digits for int().
TEST(PyParse, IntAndFloatAcceptAndRefuseAsPythonDoes) {
  // clang-format off
  const std::vector<std::string> cases = {
      "0", "-0", "+7", " 42 ", "\t\n\v\f\r12\r\n", "1_000", "1__0", "_1", "1_", "-_1", "+ 1", "--1",
      "", " ", "abc", "1.0", "1e3", "0x10", "007", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "-9223372036854775809", "99999999999999999999999", "\u0661\u0662\u0663",
      "\uff11\uff12", "\u00a012\u2003", "\x1c" "1", "\u0085" "5\u3000", std::string("1\0", 2), "\u00e9",
      "\u7696A", std::string(300, 'x'), "'", "\"'", std::string(4301, '1'), std::string(4301, '0'), "1 2",
      "1.5", " -2.5e-3 ", "1e999", "-1e999", "1e-400", "5e-324", "inf", "-Infinity", "iNfInItY", "nan",
      "-NaN", "+nan", "infinit", "infinityy", "1_000.000_1", "1_e5", "1e1_0", "1._5", ".5", "5.", ".",
      "e5", "1e", "1e+", "0x1p3", "\u0661.\u0665", "0.1", "2.675", "1,5", "+.5e+2", "nan(1)",
      "9007199254740993", "2.2250738585072011e-308", "1E5", "\u00a0-3.25\u2028", "1\u00a0000", "\U0001F600",
      "\u200b1"};
  // clang-format on
  json table = json::array();
  for (const auto& c : cases) {
    std::vector<int> bytes(c.begin(), c.end());
    // Where char is signed, byte 0xC3 arrives as -61; the mask restores 195, which Python's
    // bytes() needs.
    for (int& b : bytes) b &= 0xFF;
    table.push_back(bytes);
  }
  // Each row returns two answers, int first and float second. The integer comes back as decimal
  // text because Python's int can exceed 64 bits.
  const json expected = oracle::python_oracle(std::string(kTry) + R"(
texts = [bytes(c).decode('utf-8') for c in cases]
out = [[attempt(lambda t: str(int(t)), t), attempt(lambda t: float(t).hex(), t)] for t in texts]
)",
                                              table);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& text = cases[i];
    SCOPED_TRACE(pycompat::repr(text));
    const json& want_int = expected[i][0];
    if (want_int[0] == "ok") {
      const std::string value = want_int[1];
      // Python's text has no plus sign or leading zeros, so length decides first and string order
      // settles equal lengths. 9223372036854775808 has 19 characters but sorts above the limit, so
      // it does not fit. A negative number of 19 characters has 18 digits and passes the same
      // test, since '-' sorts before '9'.
      const bool fits = value.size() < 19 || (value.size() == 19 && value <= "9223372036854775807") ||
                        (value.size() == 20 && value[0] == '-' && value <= "-9223372036854775808");
      if (fits) {
        EXPECT_EQ(std::to_string(pycompat::parse_int(text)), value);
      } else {
        // Python accepts these values; the 64-bit helper must report the overflow and not return a
        // wrapped number.
        EXPECT_THROW(pycompat::parse_int(text), OverflowError);
      }
    } else {
      try {
        pycompat::parse_int(text);
        ADD_FAILURE() << "int: no error";
      } catch (const ValueError& e) {
        // The message quotes the refused text, so the cases with quote marks and the 300-letter
        // one also test quoting and length.
        EXPECT_EQ(e.what(), want_int[1].get<std::string>());
      }
    }
    const json& want_float = expected[i][1];
    // Leaving the range of a double is no refusal: 1e999 reads as inf and 1e-400 as 0.0. The bit
    // comparison also demands -0.0 for "-0".
    if (want_float[0] == "ok") {
      EXPECT_TRUE(same_double(pycompat::parse_float(text), from_hex(want_float[1]))) << want_float[1];
    } else {
      try {
        pycompat::parse_float(text);
        ADD_FAILURE() << "float: no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), want_float[1].get<std::string>());
      }
    }
  }
}

// Case mapping can change length and depend on neighbours: the single character U+FB01 becomes the
// two letters FI, and a capital sigma lowers to a different letter at the end of a word. repr uses
// double quotes when the text has an apostrophe and no double quote.
TEST(PyText, UpperLowerStripReprOnSampleTexts) {
  // clang-format off
  const std::vector<std::string> cases = {
      "abc DEF", "stra\u00dfe", "\u039f\u0394\u039f\u03a3 \u0391\u03a3", "\u0130stanbul", "\u01c5", "\u0149",
      "\ufb01 \ufb03", "\u216b", "\u7696A\u00b712345", "\U0001F600", "", "  \u00a0\u2003text\u3000\x1c\u0085 ",
      "\u200btext\u200b", "a\u1680", "\t\n x \v\f\r", "it's", "say \"hi\"", "both ' and \"", "back\\slash",
      "tab\tnl\nr\r", "\x01\x1f\x7f", "\u00e9\u7696\U0001F600", "\u00a0", "\u00ad", "\u2028", "\ue000",
      "\U000f0000", "\u0378", "\u0080", "\U0001D11E", "\xff", "a\xc3(b", "\xed\xa0\x80", std::string("\0z", 2)};
  // clang-format on
  json table = json::array();
  for (const auto& c : cases) {
    std::vector<int> bytes(c.begin(), c.end());
    for (int& b : bytes) b &= 0xFF;
    table.push_back(bytes);
  }
  // Invalid UTF-8 is compared through Python's surrogateescape reading of the same bytes.
  const json expected = oracle::python_oracle(R"(
def b(s):
    return list(s.encode('utf-8', 'surrogateescape'))
texts = [bytes(c).decode('utf-8', 'surrogateescape') for c in cases]
out = [[b(t.upper()), b(t.lower()), b(t.strip()), b(repr(t))] for t in texts]
)",
                                              table);
  const auto text_of = [](const json& bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& text = cases[i];
    const bool valid = text.find('\xff') == std::string::npos && text.find('\xc3') == std::string::npos &&
                       text.find('\xed') == std::string::npos;
    SCOPED_TRACE(text_of(expected[i][3]));
    if (valid) {  // case mapping replaces invalid bytes; Python keeps them as surrogates
      EXPECT_EQ(pycompat::upper(text), text_of(expected[i][0]));
      EXPECT_EQ(pycompat::lower(text), text_of(expected[i][1]));
    }
    EXPECT_EQ(pycompat::strip(text), text_of(expected[i][2]));
    EXPECT_EQ(pycompat::repr(text), text_of(expected[i][3]));
  }
}

// Every code point's white space, printability and case against Python's Unicode tables;
// characters assigned after Python's Unicode version are allowed to differ.
TEST(PyText, EveryCodePointAgreesWithPython) {
  // The tables list exceptions: white space, unprintable code points and mappings that change
  // something. json.dumps turns the integer keys of up and low into decimal strings, so lookups
  // need "97" and not 97. The script reads no cases, hence the empty array.
  const json expected = oracle::python_oracle(R"(
import unicodedata
spaces, unprintable, up, low = [], [], {}, {}
for c in range(0x110000):
    ch = chr(c)
    if ch.isspace(): spaces.append(c)
    if not ch.isprintable(): unprintable.append(c)
    if ch.upper() != ch: up[c] = ch.upper()
    if ch.lower() != ch: low[c] = ch.lower()
out = [unicodedata.unidata_version, spaces, unprintable, up, low]
)",
                                              json::array());
  const std::string version = expected[0];
  const int major = std::stoi(version);
  // stoi stops at the first character that is not a digit, so a version such as 15.1.0 gives 15
  // above and 1 here.
  const int minor = std::stoi(version.substr(version.find('.') + 1));
  // An unassigned code point has age 0.0, so it never counts as newer and must agree with Python.
  const auto newer = [&](char32_t c) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    return age[0] > major || (age[0] == major && age[1] > minor);
  };
  std::vector<bool> space(0x110000), unprintable(0x110000);
  for (int c : expected[1]) space[static_cast<std::size_t>(c)] = true;
  for (int c : expected[2]) unprintable[static_cast<std::size_t>(c)] = true;
  const json& up = expected[3];
  const json& low = expected[4];
  int mismatches = 0;
  // Stops after 20 mismatches, so one wrong table does not flood the log.
  for (char32_t c = 0; c < 0x110000 && mismatches < 20; ++c) {
    // Surrogates have no valid UTF-8 form and cannot be given to the helpers as text.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    const std::string key = std::to_string(static_cast<std::uint32_t>(c));
    // A code point missing from the table maps to itself.
    const std::string want_upper = up.contains(key) ? up[key].get<std::string>() : s;
    const std::string want_lower = low.contains(key) ? low[key].get<std::string>() : s;
    const bool want_printable_kept = c >= 0x80 && !unprintable[c];
    // A one-character text strips to nothing exactly when that character is white space. For repr,
    // a printable character stays as it is between single quotes and another is escaped. ASCII
    // skips that last check, because the apostrophe and the backslash are printable yet change the
    // quotes or get doubled.
    const bool ok = pycompat::strip(s).empty() == space[c] && pycompat::upper(s) == want_upper &&
                    pycompat::lower(s) == want_lower &&
                    (c < 0x80 || (pycompat::repr(s) == "'" + s + "'") == want_printable_kept);
    if (!ok && !newer(c)) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(PyNow, LocalIsoTimestampAsPythonWritesIt) {
  const std::string ours = pycompat::now_iso_local();
  EXPECT_TRUE(std::regex_match(ours, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << ours;
  // Python leaves the fraction out when the microseconds are zero, so a whole second must end
  // without ".000000".
  EXPECT_EQ(ours.find(".000000"), std::string::npos);
  const json seconds_apart = oracle::python_oracle(R"(
from datetime import datetime
out = abs((datetime.now() - datetime.fromisoformat(cases[0])).total_seconds())
)",
                                                   json::array({ours}));
  // The allowance covers Python starting up and reading its own clock later. A wrong time zone
  // would still fail, as it shifts the time by many minutes.
  EXPECT_LT(seconds_apart.get<double>(), 30.0);
}
