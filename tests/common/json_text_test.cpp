/*
 * Holds the C++ JSON writer and readers to the behaviour of Python's json module. The comparison
 * tests build a table of cases, send it through python_oracle in a single run and match the
 * answers by index, so the loops that fill and read a table must keep the same order. Values for
 * the writer travel as tagged arrays that kUntag rebuilds in Python, and the text Python writes
 * returns as byte lists. The depth, round-trip, binary and number_of tests run without Python,
 * against fixed messages, sizes or the writer's own output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/python_oracle.hpp"

namespace vj = vantoria::json;
namespace oracle = vantoria::oracle;
using nlohmann::json;
using nlohmann::ordered_json;
using vantoria::TypeError;
using vantoria::ValueError;

namespace {

// Reading through unsigned char sends byte 0xFF as 255; where char is signed it would go out as
// -1, which Python's bytes() refuses. Byte lists are needed at all because the library's own dump
// throws on text that is not valid UTF-8.
json bytes_of(const std::string& s) {
  json out = json::array();
  for (unsigned char c : s) out.push_back(c);
  return out;
}

std::string text_of(const json& bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The value in a form that keeps what plain JSON loses on the way to Python: integers apart
// from floats, NaN and infinities, exact float bits, key order and arbitrary bytes in text.
json tagged(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return json::array({"n"});
    case ordered_json::value_t::boolean: return json::array({"b", v.get<bool>()});
    // Both integer kinds share one tag and go as decimal text, since Python has a single int type
    // wide enough for INT64_MIN and UINT64_MAX alike.
    case ordered_json::value_t::number_integer: return json::array({"i", std::to_string(v.get<std::int64_t>())});
    case ordered_json::value_t::number_unsigned: return json::array({"i", std::to_string(v.get<std::uint64_t>())});
    case ordered_json::value_t::number_float: return json::array({"f", oracle::hex_double(v.get<double>())});
    case ordered_json::value_t::string: return json::array({"s", bytes_of(v.get<std::string>())});
    case ordered_json::value_t::array: {
      json items = json::array();
      for (const auto& item : v) items.push_back(tagged(item));
      return json::array({"a", items});
    }
    case ordered_json::value_t::object: {
      json items = json::array();
      // Members go as a list of pairs because plain json sorts its keys: {"z", "a"} sent as an
      // object would arrive as a, z.
      for (const auto& [k, item] : v.items()) items.push_back(json::array({bytes_of(k), tagged(item)}));
      return json::array({"o", items});
    }
    // A binary value lands here. The tag has no payload, so untag fails on t[1], the script exits
    // with an error and python_oracle throws instead of comparing something wrong.
    default: return json::array({"?"});
  }
}

// Goes in front of a script body. With surrogateescape an invalid byte such as 0xFF becomes the
// lone surrogate U+DCFF, and b() turns it back into the same byte; the dict comprehension keeps
// the order of the pairs.
constexpr const char* kUntag = R"(
def text(b):
    return bytes(b).decode('utf-8', 'surrogateescape')
def untag(t):
    k = t[0]
    if k == 'n': return None
    if k == 'b': return t[1]
    if k == 'i': return int(t[1])
    if k == 'f': return float.fromhex(t[1])
    if k == 's': return text(t[1])
    if k == 'a': return [untag(x) for x in t[1]]
    return {text(key): untag(val) for key, val in t[1]}
def b(s):
    return list(s.encode('utf-8', 'surrogateescape'))
)";

// Mixes integers with floats, keys out of alphabetical order and empty containers inside others,
// which Python writes as [] and {} on one line even when indenting.
ordered_json sample_record() {
  return ordered_json::parse(R"({
    "results": [{"ocr": "AB123", "ocr_conf": 97, "ltrb": [1, 2, 300, 40], "ltrb_conf": 88,
                 "mmc_make": "\u0160koda", "mmc_make_conf": 0.88, "mmc_plate": ""}],
    "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.3, "empty_list": [], "empty_map": {},
    "nested": [[[]], {}, [{"a": null, "b": true, "c": false}]]})");
}

}  // namespace

TEST(JsonDumps, MatchesPythonJsonDumps) {
  using namespace std::string_literals;  // keeps the NUL inside the text
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ordered_json> values = {
      sample_record(),
      ordered_json::array({1e-05, 1e16, 12.0, -0.0, 0.1 + 0.2, 5e-324, 1.5e300, 100.0, 0.0001}),
      ordered_json::array({std::numeric_limits<double>::quiet_NaN(), inf, -inf}),
      ordered_json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max(), 0, -1}),
      ordered_json::array({"nul\0 and \x1f del \x7f"s, "quote \" back \\ slash /", "\b\f\n\r\t",
                           "\u00e9\u7696\U0001F600", "\u2028\u2029", "\xff raw", "cut \xe7\x9a"}),
      ordered_json{{"z", 1}, {"\u00e9t\u00e9", 2}, {"a", ordered_json::object()}, {"", ordered_json::array()}},
      ordered_json("top"),
      ordered_json(1.0),
      ordered_json(nullptr),
      ordered_json::array(),
      ordered_json::object(),
  };
  // Python gets None for -1, which means one line with ", " between items. Indent 0 still breaks
  // lines but adds no leading spaces, so the two must not be treated alike.
  const std::vector<std::pair<int, bool>> options = {{-1, true}, {-1, false}, {2, true}, {0, true}, {4, false}};
  json table = json::array();
  for (const auto& v : values) {
    // Rows run value by value, with the five options inside: value 1 with option 2 is row 1 * 5 +
    // 2 = 7. The checking loop counts i up in the same order.
    for (const auto& [indent, ascii] : options) table.push_back({tagged(v), indent, ascii});
  }
  const json expected = oracle::python_oracle(std::string(kUntag) + R"(
import json
out = [b(json.dumps(untag(v), indent=None if i < 0 else i, ensure_ascii=a)) for v, i, a in cases]
)",
                                              table);
  // Has to be fatal, because indexing a const json array past its end is undefined behaviour.
  ASSERT_EQ(expected.size(), table.size());
  std::size_t i = 0;
  for (const auto& v : values) {
    for (const auto& [indent, ascii] : options) {
      SCOPED_TRACE("indent " + std::to_string(indent) + (ascii ? " ascii" : "") + ": " + text_of(expected[i]));
      EXPECT_EQ(vj::dumps(v, {indent, ascii}), text_of(expected[i]));
      ++i;
    }
  }
}

// The library can hold binary values, but JSON text has no form for them, so writing one must
// throw.
TEST(JsonDumps, RefusesBinary) { EXPECT_THROW(vj::dumps(ordered_json::binary({1, 2})), TypeError); }

TEST(JsonLoads, ReadsWhatPythonReads) {
  // The repeated key "b" must end as 3 yet keep its first position, as in a Python dict. NaN and
  // Infinity inside strings or keys, also after an escaped quote, must stay text while the bare
  // words become floats.
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": [1.0, -0.0, 2, 1e-05], "b": 3})",
      R"([NaN, Infinity, -Infinity, "NaN", "\"Infinity", {"k": NaN}])",
      R"({"NaN": -Infinity, "s": "\\", "t": "\u00e9\ud83d\ude00"})",
      R"(  -Infinity  )",
      R"(["", NaN, "", {"": Infinity}])",
      R"(18446744073709551615)",
      R"([-9223372036854775808, 0.1])",
  };
  json table = json::array();
  for (const auto& t : texts) table.push_back(t);
  const json expected = oracle::python_oracle("import json\nout = [json.dumps(json.loads(t)) for t in cases]", table);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Comparing rewritten text also shows key order and the difference between 2 and 1.0, but it
    // relies on dumps with default options writing as Python does.
    EXPECT_EQ(vj::dumps(vj::loads(texts[i])), expected[i].get<std::string>());
  }
}

TEST(JsonLoads, RefusesWhatPythonRefuses) {
  const std::vector<std::string> texts = {"",     "nul",       "[1,]", "{NaN: 1}",       "{\"a\" 1}",   "[1] 2",
                                          "NaNx", "[Infinity", "'a'",  "[\"\\ud800\"x]", "{\"a\": Nan}"};
  json table = json::array();
  for (const auto& t : texts) table.push_back(t);
  // Python's decode error is a subclass of ValueError. Another exception would end the script and
  // make the oracle throw.
  const json expected = oracle::python_oracle(R"(
import json
def refused(t):
    try:
        json.loads(t)
        return False
    except ValueError:
        return True
out = [refused(t) for t in cases]
)",
                                              table);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Guards the table itself: a text that Python accepts does not belong in this list.
    ASSERT_TRUE(expected[i].get<bool>());
    EXPECT_THROW(vj::loads(texts[i]), ValueError);
  }
  // The loop above already demands a throw for this text, so this block looks at the message
  // alone.
  try {
    vj::loads("[1,]");
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
  }
}

// Copying, comparing and writing a value recurse once per level: deeper texts are refused
// when read, so no request body can exhaust a thread's stack.
TEST(JsonLoads, RefusesNestingPastTheCap) {
  // Repeats open and close depth times around inner: depth 2 with brackets and an empty inner
  // gives [[]].
  const auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    // Otherwise the container word that the expected message must name.
    const char* refusal;  // nullptr: read
  };
  const int cap = vj::kMaxDepth;
  const std::vector<Case> cases = {
      {"arrays at the cap", nested(cap, "[", "", "]"), nullptr},
      {"objects at the cap", nested(cap, "{\"a\":", "1", "}"), nullptr},
      {"arrays past the cap", nested(cap + 1, "[", "", "]"), "array"},
      {"objects past the cap", nested(cap + 1, "{\"a\":", "1", "}"), "object"},
      {"with NaN, past the cap", nested(cap + 1, "[", "NaN", "]"), "array"},
      {"a stack-exhausting body", nested(200'000, "[", "", "]"), "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal == nullptr) {
      // The writer puts a space after each colon and the input has none, so objects grow by one
      // byte per level: two levels go from 13 to 15 bytes. Nested arrays keep their length.
      EXPECT_EQ(vj::dumps(vj::loads(c.text)).size(), c.text.size() + (c.text[0] == '{' ? cap : 0));
      EXPECT_NO_THROW(vj::parse_strict(c.text));
      continue;
    }
    const std::string message =
        std::string("maximum recursion depth exceeded while decoding a JSON ") + c.refusal + " from a unicode string";
    // Both readers must stop at the same depth with the same message.
    for (const auto& read : {vj::loads, vj::parse_strict}) {
      try {
        read(c.text);
        ADD_FAILURE() << "read";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
  }
  // Here the readers differ: loads takes a bare NaN, parse_strict refuses it.
  EXPECT_THROW(vj::parse_strict("[NaN]"), ValueError);
}

TEST(JsonLoads, RoundTripsWhatDumpsWrites) {
  const ordered_json value = {{"conf", std::numeric_limits<double>::quiet_NaN()},
                              {"list", {std::numeric_limits<double>::infinity(), 0.5, "NaN"}},
                              {"record", sample_record()}};
  for (int indent : {-1, 2}) {
    const std::string text = vj::dumps(value, {indent, true});
    // Texts are compared instead of values because NaN is not equal to itself.
    EXPECT_EQ(vj::dumps(vj::loads(text), {indent, true}), text);
  }
}

TEST(JsonNumberOf, CountsWhatPythonsFloatTakesAndNamesTheRest) {
  // number_of must return the 2.5 held here. The date below has no number in that place, so it is
  // refused under the type name in its last field.
  const vj::ForeignValue decimal{7, true, 2.5, 2, "Decimal"};
  const vj::ForeignValue date{8, true, std::nullopt, std::nullopt, "date"};
  EXPECT_EQ(vj::number_of(ordered_json(3), "score"), 3.0);
  EXPECT_EQ(vj::number_of(ordered_json(0.25), "score"), 0.25);
  EXPECT_EQ(vj::number_of(ordered_json(true), "score"), 1.0);
  EXPECT_EQ(vj::number_of(vj::foreign(decimal), "score"), 2.5);
  // Text is refused even when it spells a number, and the messages use Python's type names, such
  // as NoneType for null.
  const std::vector<std::pair<ordered_json, std::string>> refused = {
      {"0.5", "score must be a number, not 'str'"},
      {nullptr, "score must be a number, not 'NoneType'"},
      {vj::foreign(date), "score must be a number, not 'date'"}};
  for (const auto& [value, message] : refused) {
    try {
      vj::number_of(value, "score");
      ADD_FAILURE() << message;
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}
