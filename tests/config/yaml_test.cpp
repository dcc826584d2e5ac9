/*
 * Compares the YAML reader and writer with a Python safe loader and with fixed expectations. The
 * same document goes through parse_yaml() and the reference loader, and the two JSON dumps must
 * agree; plain scalars are also checked by the name of the tag they resolve to. Writer output is
 * read back, since a text written without quotes could return as a number, a boolean or null. The
 * remaining tests fix how bad input is refused: with a ValueError, often with a position, and
 * without exhausting stack or memory.
 */
#include <cmath>
#include <string_view>

#include "common/errors.hpp"
#include "config/yaml_io.hpp"
#include "config_fixture.hpp"

namespace vantoria::config::testing {
namespace {

class YamlTest : public StoreTest {
 protected:
  // What a YAML 1.1 safe loader makes of the text, as JSON.
  json reference(const std::string& text) {
    const fs::path p = root_ / "doc.yaml";
    write_all(p, text);
    return python_safe_load(p);
  }
};

TEST_F(YamlTest, ReaderTypesMatchTheReferenceLoader) {
  // In the merge document, d lists *b before *o and has its own x. Its own keys win, then the
  // earlier map in the list, so d holds x 5, y 2, w 0 and v 6.
  const char* docs[] = {
      // plain scalars resolved as YAML 1.1 does
      "a: yes\nb: No\nc: ON\nd: off\ne: True\nf: FALSE\ng: y\nh: n\ni: Yes please\n",
      "a: ~\nb: null\nc: Null\nd: NULL\ne:\nf: nil\ng: ''\nh: \"null\"\n",
      "a: 8000\nb: -12\nc: +7\nd: 0x1F\ne: 0b101\nf: 017\ng: 08\nh: 1_000\ni: 1:30\nj: 0o17\nk: 0\nl: -0x_ff\n",
      "a: 12.0\nb: 0.25\nc: 1e3\nd: 1.0e3\ne: 1.0e+3\nf: .5\ng: 1.\nh: 1_0.5\ni: -2.5E-3\nj: 1:30.5\nk: 6.8523015e+5\n",
      // quoted and explicitly tagged scalars
      "a: '8000'\nb: \"12.0\"\nc: 'yes'\nd: !!str 12\ne: !!int '42'\nf: !!float 3\ng: !!bool yes\nh: !!null ''\n",
      "a: |\n  two\n  lines\nb: >\n  folded\n  text\nc: \"tab\\tand \\u00e9\"\nd: caf\xc3\xa9\ne: 'it''s'\n",
      "a: \"\\x41\\u00e9\\N\\_\\L\\P\\0\\e\\N\"\nb: \"\xc3\xa9\\_\xc3\xa9\"\n",
      "\xef\xbb\xbf"
      "a: 1\r\nb: 2\r\n",
      // collections, order, duplicates, anchors and merge keys
      "z: 1\na: 2\nm: {q: [1, {r: s}], p: []}\nz: 3\n",
      "base: &b {x: 1, y: 2}\nother: &o {y: 9, w: 0}\nd:\n  <<: [*b, *o]\n  x: 5\n  v: 6\ne: {<<: *b}\n",
      "list: &l [a, b]\ncopy: *l\n'=': eq\n",
      "- a\n- b\n",
      "just text\n",
      // keys that are not text, and the set, ordered-map, pair and binary tags
      "server: {port: 9000}\nextra: {on: two, ~: three, 1.5: four, 0x10: five}\nmore: {1: one, 2: two}\n",
      "",
      "# only a comment\n",
      "--- 5\n",
      // inputs on which yaml-cpp 0.7 looped without end, allocating
      "&bin:, ary[nary",
      "! info\n\n,-\n",
      "&i:bn !!b,inary",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    json expected = reference(doc);
    // The reference reports its own failure as an object with an "error" key. Stopping here keeps
    // such a failure from being taken for a difference in the reader, and for that reason no
    // document above may have "error" as a top-level key.
    ASSERT_FALSE(expected.is_object() && expected.contains("error")) << expected.dump();
    // Dumps are compared because they show key order and tell 12 from 12.0.
    EXPECT_EQ(parse_yaml(doc).dump(), expected.dump());
  }
}

TEST_F(YamlTest, ReaderRefusesWhatASafeLoaderRefuses) {
  const char* docs[] = {
      "a: !!python/object:os.system {}\n",
      "a: !!python/name:os.system ''\n",
      "a: !custom value\n",
      "a: 1\n---\nb: 2\n",
      "a: [1, 2\n",
      "a: b: c\n",
      "d:\n  <<: 5\n",
      "a: =\n",
      "? [x]\n: 1\n",
      ",a: 1-\nb: 2\n",  // sent yaml-cpp 0.7 into an endless, allocating loop
      "a: 1\n,b: 2\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(parse_yaml(doc), ValueError);
  }
}

TEST_F(YamlTest, PlainScalarsResolveAsTheReferenceResolverDoes) {
  // clang-format off
  const std::vector<std::string> texts = {
      "1:60", "1:5:59", "190:20:30.15", "1e+3", "+.inf", "-.Inf", ".NaN", ".nan.", "0b", "0x", "0x_", "0b_", "-0",
      "00", "09", "0o17", "1_2.3e+4", "1.5e3", "1.5e+3", ".", "._5", "-:5", "2:1.5e+3", "1:", ":1", "0:1", "1:0:0",
      "+1:5", "1__", "_1", "1.2.3", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-1-4 1:59:43",
      "2001-12-1", "2001-12-14T21:59:43Z", "2001-12-14 21:59:43 +05:3", "2001-12-14\t21:59:43", "2001-12-14",
      "2001-12-14 21:59", "2001-12-14T21:59:43.", "20011-12-14", "yes", "yES", "On", "oN", "~", "Null", "nULL", "<<",
      "=", "==", "<", std::string(5000, '9'), "1." + std::string(5000, '0') + "e-5", std::string(5000, '0') + "x",
      "1" + std::string(5000, '_') + ":30"};
  // clang-format on
  std::string lines;
  // One text per line, so no text may contain a line break. The final break leaves an empty last
  // piece after the split, which the Python expression drops with [:-1].
  for (const auto& t : texts) lines += t + "\n";
  const fs::path p = root_ / "texts.txt";
  write_all(p, lines);
  // The resolver returns a full tag such as tag:yaml.org,2002:int; cutting at the last colon
  // leaves "int", the form resolve_plain_scalar() returns.
  const json expected = python_json(
      "[yaml.resolver.Resolver().resolve(yaml.ScalarNode, t, (True, False)).rsplit(':', 1)[1]"
      " for t in open(path).read().split('\\n')[:-1]]",
      p);
  // The loop below indexes both lists together, so a length mismatch has to end the test first.
  ASSERT_EQ(expected.size(), texts.size()) << expected.dump();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(resolve_plain_scalar(texts[i]), expected[i].get<std::string>()) << texts[i].substr(0, 60);
}

TEST_F(YamlTest, ReaderHoldsWhatHasNoJsonTypeOfItsOwn) {
  const json t = parse_yaml(
      "s: !!set {b, a, 1}\n"
      "o: !!omap [x: 1, y: [2]]\n"
      "p: !!pairs [x: 1, x: 2]\n"
      "b: !!binary aGVs\n  bG8=\n"
      "k: {!!binary aGk=: 1}\n");
  // A set becomes a list in document order, and ordered maps and pairs become lists of two-item
  // lists. A JSON object could not hold the repeated x of the pairs.
  EXPECT_EQ(t["s"], json::parse(R"(["b", "a", 1])"));
  EXPECT_EQ(t["o"], json::parse(R"([["x", 1], ["y", [2]]])"));
  EXPECT_EQ(t["p"], json::parse(R"([["x", 1], ["x", 2]])"));
  ASSERT_TRUE(t["b"].is_binary());
  EXPECT_EQ(std::string(t["b"].get_binary().begin(), t["b"].get_binary().end()), "hello");
  // JSON keys must be text, so a binary key stays in its base64 form and is not decoded.
  EXPECT_EQ(t["k"], json::parse(R"({"aGk=": 1})"));
  // Bytes are written as !!binary and read back as bytes.
  EXPECT_EQ(parse_yaml(dump_yaml(t)).dump(), t.dump());
}

TEST_F(YamlTest, RefusalsNameTheLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Lines and columns count from 1: in "b: 99999999999999999999" the value starts at column 4. The
  // text with a NUL is built with its length of 12, because a plain C string would end at the NUL.
  const Case cases[] = {
      {"a: 1\nb: 99999999999999999999\n", "integer out of range '99999999999999999999' at line 2, column 4"},
      {"a: 1\nb:\n  ? [x]\n  : 1\n", "found unhashable key at line 3, column 5"},
      {"a: !!omap [x]\n", "expected a mapping of length 1 at line 1, column 12"},
      {"a: !!set [x]\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:set' at line 1, column 4"},
      {"a: !!binary aGV\n", "failed to decode base64 data: Incorrect padding at line 1, column 4"},
      {"a: !!binary aRRR\xcf\x9b\n",
       "failed to decode base64 data: string argument should contain only ASCII characters at line 1, column 4"},
      {std::string("a: x\nb: a\0b\n", 12),
       "unacceptable character #x0000: special characters are not allowed at line 2, column 5"},
      {"a: \x07\n", "unacceptable character #x0007"},
      {"a: \x7f\n", "unacceptable character #x007F"},
      {"a: \xc2\x80\n", "unacceptable character #x0080"},
      {"a: \xef\xbf\xbe\n", "unacceptable character #xFFFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_yaml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // rfind with position 0 can match at the start alone, so this is a prefix test and the rest
      // of the message is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Tab, line breaks, NEL and non-ASCII text are allowed; NEL is a line break, folded to a
  // space inside quotes as the reference loader folds it.
  EXPECT_EQ(parse_yaml("a:\t\"x\xc2\x85y\xc3\xa9\"\r\n")["a"], "x y\xc3\xa9");
}

TEST_F(YamlTest, LongPlainTextsResolveWithoutExhaustingTheStack) {
  // Long enough that a matcher recursing once per character could run out of stack.
  const std::string n(40000, '9');
  struct Case {
    std::string text;
    std::string_view tag;
  };
  const Case cases[] = {
      {n, "int"},
      {"1." + n, "float"},
      {"1." + n + "e+5", "float"},
      {"1" + std::string(40000, '_') + ":30", "int"},
      {std::string(40000, 'a'), "str"},
      {"2024-01-02 10:11:12." + n, "timestamp"},
      {n + "x", "str"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_plain_scalar(c.text), c.tag) << c.text.substr(0, 40);
    // Written as text, read back as the same text.
    const json tree = {{"cors_origins", {c.text}}};
    EXPECT_EQ(parse_yaml(dump_yaml(tree)), tree);
  }
  // The same digits resolve to an integer, but no 64-bit type holds them, so reading them as a
  // value is refused.
  EXPECT_THROW(parse_yaml("a: " + n + "\n"), ValueError);
  // 1 followed by 40000 nines after the point is nearer to 2.0 than to any other double.
  EXPECT_DOUBLE_EQ(parse_yaml("a: 1." + n + "\n")["a"].get<double>(), 2.0);
}

TEST_F(YamlTest, CyclicAndExplosiveAliasesFailCleanly) {
  // An alias inside the node it names would unfold forever, both as a list item and as a merge.
  EXPECT_THROW(parse_yaml("a: &a [*a]\n"), ValueError);
  EXPECT_THROW(parse_yaml("a: &a {<<: *a}\n"), ValueError);
  // Each level lists the one below ten times, so l5 alone would unfold to a million scalars and l8
  // to a thousand million, from a text of a few hundred characters. The reader has to stop while
  // unfolding, not afterwards.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string p = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + p + ", " + p + ", " + p + ", " + p + ", " +
            p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), ValueError);
}

TEST_F(YamlTest, AliasesAndMergesResolveOrFailClearly) {
  struct Case {
    std::string text;
    const char* tree;     // the tree read, or null
    const char* message;  // the start of the refusal
  };
  // 200000 items and the list that holds them make 200001 nodes, one over the limit. The trailing
  // comma adds no item.
  std::string too_many = "[";
  for (int i = 0; i < 200'000; ++i) too_many += "1,";
  too_many += "]\n";
  // An alias means the latest anchor of that name before it: b gets 1, and d gets [2] once x is
  // defined again. Overriding k in a map that merges *x must not change the anchored map, so a and
  // c keep 1. An anchor also ends with its document.
  const Case cases[] = {
      {"a: &x 1\nb: *x\nc: &x [2]\nd: *x\n", R"({"a":1,"b":1,"c":[2],"d":[2]})", nullptr},
      {"a: &x {k: 1}\nb: {<<: *x, k: 2}\nc: *x\n", R"({"a":{"k":1},"b":{"k":2},"c":{"k":1}})", nullptr},
      {"[*x, &x 1]\n", nullptr, "error at line 1, column 2: the referenced anchor is not defined"},
      {"a: 1\nb: *nowhere\n", nullptr, "error at line 2, column 4: the referenced anchor is not defined"},
      {"a: &a [1, *a]\n", nullptr, "document nested too deeply at line 1, column 8"},
      {"a: &a {b: *a}\n", nullptr, "document nested too deeply at line 1, column 4"},
      {"a: {<<: [{x: 1}, 5]}\n", nullptr, "expected a mapping for merging at line 1, column 18"},
      {"s: &s 5\nm: {<<: *s}\n", nullptr, "expected a mapping or list of mappings for merging at line 1, column 4"},
      {"m: {<<: [[{x: 1}]]}\n", nullptr, "expected a mapping for merging at line 1, column 10"},
      {"a: &x 1\n---\nb: *x\n", nullptr, "error at line 3, column 4: the referenced anchor is not defined"},
      {too_many, nullptr, "document too large (more than 200000 nodes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    if (c.tree) {
      EXPECT_EQ(parse_yaml(c.text).dump(), c.tree);
      continue;
    }
    try {
      parse_yaml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(YamlTest, SpecialFloatsAndTimestamps) {
  json t = parse_yaml("a: .inf\nb: -.Inf\nc: .NaN\nd: 2024-01-02\ne: 2024-01-02 10:11:12\n");
  // The doubles are tested directly because JSON has no infinity or NaN, and a dump would show
  // both as null.
  EXPECT_TRUE(std::isinf(t["a"].get<double>()) && t["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(t["b"].get<double>()) && t["b"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(t["c"].get<double>()));
  // Dates have no type of their own in the tree: they stay text.
  EXPECT_EQ(t["d"], "2024-01-02");
  EXPECT_EQ(t["e"], "2024-01-02 10:11:12");
  EXPECT_THROW(parse_yaml("a: 99999999999999999999\n"), ValueError);
  // This is 2^64 - 1, the largest unsigned 64-bit value; it does not fit a signed integer and must
  // still be read exactly.
  EXPECT_EQ(parse_yaml("a: 18446744073709551615\n")["a"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST_F(YamlTest, WriterOutputReadsBackWithTheSameTypes) {
  json texts = json::array();
  // clang-format off
  for (const char* s :
       {"", " ", " lead", "trail ", "8000", "-1", "0x1F", "017", "08", "1_000", "1:30", "12.0", "1e3", "1.0e+3", ".5",
        ".inf", ".nan", "true", "yes", "No", "on", "OFF", "y", "~", "null", "NULL", "<<", "=", "2024-01-02",
        "2024-01-02 10:11:12", "a: b", "a:b", "- a", "-", "--- x", "...", "#x", "a #b", "@x", "`x", "!x", "&x", "*x",
        "%x", "|", ">", "'", "\"", "?", "? x", "[a]", "{a}", ",", "a,b", "x\ny", "x\n", "\ttab", "back\\slash",
        "http://127.0.0.1:8000/x", "C:\\path", "caf\xc3\xa9", "\xf0\x9f\x98\x80 smile", "\xe2\x80\xa8", "\xc2\x85",
        "\xef\xbb\xbf" "bom", "\x7f", "\x01\x02", "/home/u/.vantoria/anpr/server/server_history.db", "127.0.0.1"})
    // clang-format on
    texts.push_back(s);
  // The length of 10 is given because the text contains a NUL and would otherwise be cut to "nul".
  texts.push_back(std::string("nul\0inside", 10));
  json tree = json::object();
  tree["texts"] = texts;
  json keys = json::object();
  // The same texts serve as keys, each with itself as value, since keys need quoting and escaping
  // as much as values do.
  for (const auto& t : texts) keys[t.get<std::string>()] = t;
  tree["keys"] = keys;
  // The ends of the signed 64-bit range and the smallest and largest positive doubles show whether
  // any digits are lost. 12.0 must come back as a real number, not as 12.
  tree["numbers"] =
      json::array({0, -1, 8000, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   12.0, 0.25, -0.5, 1e16, 1e-5, 1e300, 123456789.125, 0.1, 5e-324, 1.7976931348623157e308});
  tree["other"] = {{"t", true},
                   {"f", false},
                   {"n", nullptr},
                   {"empty_list", json::array()},
                   {"empty_map", json::object()},
                   {"nested", {{"list", {json::array(), json::object(), "x"}}}}};

  const std::string text = dump_yaml(tree);
  const fs::path p = root_ / "out.yaml";
  write_all(p, text);
  // Reading with the reference loader as well catches a mistake that the writer and parse_yaml()
  // share and that would cancel out in a round trip.
  EXPECT_EQ(python_safe_load(p).dump(), tree.dump()) << text;
  EXPECT_EQ(parse_yaml(text).dump(), tree.dump());
}

TEST_F(YamlTest, WriterUsesBlockStyleAndEscapesNonAscii) {
  json tree = {{"server", {{"host", "127.0.0.1"}, {"cors_origins", json::array()}, {"list", {"a", "b"}}}},
               {"name", "caf\xc3\xa9"}};
  EXPECT_EQ(dump_yaml(tree),
            "server:\n  host: 127.0.0.1\n  cors_origins: []\n  list:\n    - a\n    - b\nname: \"caf\\xe9\"\n");
  // YAML 1.1 reads a float only with a point and a signed exponent, so 1e16 is written as 1.0e+16;
  // as "1e+16" it would come back as text. The text "3" is quoted to stay apart from a number.
  EXPECT_EQ(dump_yaml(json{{"f", 12.0}, {"g", 1e16}, {"i", 3}, {"s", "3"}, {"b", true}, {"n", nullptr}}),
            "f: 12.0\ng: 1.0e+16\ni: 3\ns: \"3\"\nb: true\nn: ~\n");
}

// The byte 0xff cannot occur in UTF-8, so there is no character to escape.
TEST_F(YamlTest, WriterRefusesTextThatIsNotUtf8) { EXPECT_THROW(dump_yaml(json{{"a", "\xff"}}), ValueError); }

}  // namespace
}  // namespace vantoria::config::testing
