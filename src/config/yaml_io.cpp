/*
 * Reads YAML 1.1 text into an ordered JSON tree and writes such a tree back as block YAML. Reading
 * runs in stages: parse_yaml checks encoding and characters, compose() turns libyaml's events into
 * Node objects that aliases share, and Builder walks them from the root, expanding aliases and
 * merge keys. Node pointers refer into the Document, which must outlive the walk. Writing goes
 * through emit() and yaml-cpp. Both directions rely on resolve_plain_scalar: reading uses it to
 * type unquoted text, writing to decide which texts need quotes, so a change to its rules affects
 * both.
 */
#include "config/yaml_io.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "config/text_file.hpp"

namespace vantoria::config {
namespace {

using json = nlohmann::ordered_json;

// An alias inside the node it names makes a cycle; this limit ends the walk through it and bounds
// the recursion.
constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxNodes = 200'000;  // bounds alias expansion ("billion laughs")

constexpr std::string_view kCore = "tag:yaml.org,2002:";

// The YAML 1.1 implicit resolvers, written as forward scans that never backtrack: a
// backtracking regex engine recurses once per character and overflows the stack on long text.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // A failed match moves nothing, but matches made before it are not undone, so each alternative
  // pattern starts from a fresh Scan or a copy.
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool eat(std::string_view word) {
    if (s_.substr(i_).substr(0, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  template <class Pred>
  bool eat_one(Pred p) {
    if (i_ < s_.size() && p(s_[i_])) return ++i_, true;
    return false;
  }
  template <class Pred>
  std::size_t eat_many(Pred p) {
    std::size_t n = 0;
    while (eat_one(p)) ++n;
    return n;
  }
  void sign() { eat('-') || eat('+'); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_(char c) { return digit(c) || c == '_'; }

// ":[0-5]?[0-9]" repeated at least once.
bool sexagesimal_parts(Scan& s) {
  std::size_t parts = 0;
  while (s.eat(':')) {
    const char first = s.peek();
    if (!s.eat_one(digit)) return false;
    // A digit above 5 has to stand alone: ":59" is taken whole, while ":75" leaves the 5 behind
    // and the caller's check of what follows fails.
    if (first <= '5') s.eat_one(digit);
    ++parts;
  }
  return parts > 0;
}

// "[eE][-+][0-9]+" then the end, or the end alone.
bool exponent_then_end(Scan& s) {
  if (s.done()) return true;
  if (!(s.eat('e') || s.eat('E'))) return false;
  // The exponent's sign is required, so 1.5e+3 is a float and 1.5e3 stays text.
  if (!(s.eat('-') || s.eat('+'))) return false;
  return s.eat_many(digit) > 0 && s.done();
}

// Spelling counts: other mixtures of case, such as "yES", and single letters stay text.
bool is_bool(std::string_view t) {
  for (std::string_view w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                             "on", "On", "ON", "off", "Off", "OFF"})
    if (t == w) return true;
  return false;
}

// A dot is needed in each form, so 1e5 is text. A sign is not accepted before a dot that leads the
// digits: .5 is a float, -.5 is text.
bool is_float(std::string_view t) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Scan s(t);
    s.sign();
    if (s.eat_one(digit) && (s.eat_many(digit_), s.eat('.')) && (s.eat_many(digit_), exponent_then_end(s))) return true;
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    Scan s(t);
    if (s.eat('.') && s.eat_one(digit) && (s.eat_many(digit_), exponent_then_end(s))) return true;
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Scan s(t);
    s.sign();
    // Base 60 with a fraction: 1:30.5 matches here and is later built as 90.5.
    if (s.eat_one(digit) && (s.eat_many(digit_), sexagesimal_parts(s)) && s.eat('.') && (s.eat_many(digit_), s.done()))
      return true;
  }
  {  // [-+]?\.(inf|Inf|INF)
    Scan s(t);
    s.sign();
    if (s.eat('.') && (s.eat("inf") || s.eat("Inf") || s.eat("INF")) && s.done()) return true;
  }
  return t == ".nan" || t == ".NaN" || t == ".NAN";
}

bool is_int(std::string_view t) {
  Scan start(t);
  start.sign();
  // The sign is taken once and each rule then works on its own copy of that position, so a rule
  // that fails part way does not disturb the next.
  const auto body = [&](auto&& rule) {
    Scan s = start;
    return rule(s) && s.done();
  };
  auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
  auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  auto hex = [](char c) { return digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto nonzero = [](char c) { return c >= '1' && c <= '9'; };
  // In order: binary, octal, decimal, hex, base 60. 08 matches none of them and stays text; 12:30
  // matches the last and becomes 750.
  return body([&](Scan& s) { return s.eat("0b") && s.eat_many(bin) > 0; }) ||
         body([&](Scan& s) { return s.eat('0') && s.eat_many(oct) > 0; }) ||
         body([&](Scan& s) { return s.eat('0') || (s.eat_one(nonzero) && (s.eat_many(digit_), true)); }) ||
         body([&](Scan& s) { return s.eat("0x") && s.eat_many(hex) > 0; }) ||
         body([&](Scan& s) { return s.eat_one(nonzero) && (s.eat_many(digit_), sexagesimal_parts(s)); });
}

// A match still ends up as text in the tree. The name matters for writing, where plain_safe quotes
// a text that looks like a date.
bool is_timestamp(std::string_view t) {
  auto digits = [](Scan& s, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < max && s.eat_one(digit)) ++n;
    return n >= min;
  };
  {  // [0-9]{4}-[0-9]{2}-[0-9]{2}
    Scan s(t);
    if (digits(s, 4, 4) && s.eat('-') && digits(s, 2, 2) && s.eat('-') && digits(s, 2, 2) && s.done()) return true;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  Scan s(t);
  if (!(digits(s, 4, 4) && s.eat('-') && digits(s, 1, 2) && s.eat('-') && digits(s, 1, 2))) return false;
  if (!(s.eat('T') || s.eat('t') || s.eat_many(blank) > 0)) return false;
  if (!(digits(s, 1, 2) && s.eat(':') && digits(s, 2, 2) && s.eat(':') && digits(s, 2, 2))) return false;
  if (s.eat('.')) s.eat_many(digit);
  if (s.done()) return true;
  // Blanks may stand before the zone but not end the text: after them a Z or an offset such as +5
  // or +05:30 has to follow.
  s.eat_many(blank);
  if (s.eat('Z')) return s.done();
  if (!(s.eat('-') || s.eat('+')) || !digits(s, 1, 2)) return false;
  if (s.eat(':') && !digits(s, 2, 2)) return false;
  return s.done();
}

// A node as libyaml's events describe it; an alias is the very node its anchor names, so a
// tree with aliases is a graph (possibly cyclic) that the builder bounds by depth and size.
struct Node {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  // "?" for an untagged plain scalar or collection, "!" for an untagged quoted scalar or the
  // non-specific tag, else the full tag.
  std::string tag;
  std::string value;
  std::vector<const Node*> items;  // a mapping's keys and values in turn
  std::size_t line = 0, column = 0;
};

std::string at(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

[[noreturn]] void fail(const std::string& what, const Node& node) {
  throw ValueError(what + at(node.line, node.column));
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Integer construction of a YAML 1.1 loader: 0b binary, 0x hex, leading-0 octal, a:b:c base 60.
json construct_int(const std::string& text, const Node& node) {
  // Plain text reaches this already matched, but an explicit !!int tag can stand on any text.
  if (!is_int(text)) fail("invalid integer '" + text + "'", node);
  std::string v = without_underscores(text);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  using u128 = unsigned __int128;
  // The range is -2^63 to 2^64-1. Sums are held in 128 bits, so a step past the limit is seen
  // before anything wraps.
  const u128 limit = negative ? u128(1) << 63 : u128(std::numeric_limits<std::uint64_t>::max());
  auto accumulate = [&](std::string_view digits, unsigned base) {
    // is_int accepts 0b_ because an underscore counts as a digit there; without underscores
    // nothing is left to read.
    if (digits.empty()) fail("invalid integer '" + text + "'", node);
    u128 acc = 0;
    for (char c : digits) {
      // Lower case is tested first since its codes are highest; hex 1F gives 1*16+15 = 31.
      unsigned d = c >= 'a' ? unsigned(c - 'a' + 10) : c >= 'A' ? unsigned(c - 'A' + 10) : unsigned(c - '0');
      acc = acc * base + d;
      if (acc > limit) fail("integer out of range '" + text + "'", node);
    }
    return acc;
  };
  u128 mag = 0;
  // The prefixes are tested before the leading zero, which 0b and 0x share: 017 is octal 15, 0x17
  // is 23.
  if (v == "0") {
    mag = 0;
  } else if (v.rfind("0b", 0) == 0) {
    mag = accumulate(std::string_view(v).substr(2), 2);
  } else if (v.rfind("0x", 0) == 0) {
    mag = accumulate(std::string_view(v).substr(2), 16);
  } else if (v[0] == '0') {
    mag = accumulate(v, 8);
  } else if (v.find(':') != std::string::npos) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = v.find(':', start);
      std::string_view part =
          std::string_view(v).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // 1:30:15 goes 1, then 1*60+30 = 90, then 90*60+15 = 5415.
      mag = mag * 60 + accumulate(part, 10);
      if (mag > limit) fail("integer out of range '" + text + "'", node);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    mag = accumulate(v, 10);
  }
  // Negated in 128 bits, as 2^63 has no positive int64 form to negate.
  if (negative) return json(static_cast<std::int64_t>(-static_cast<__int128>(mag)));
  // Values above the int64 range, up to 2^64-1, are kept as unsigned.
  if (mag <= u128(std::numeric_limits<std::int64_t>::max())) return json(static_cast<std::int64_t>(mag));
  return json(static_cast<std::uint64_t>(mag));
}

double decimal(std::string_view s, const std::string& text, const Node& node) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars leaves d unchanged for both overflow and underflow, so the exponent's sign tells
  // them apart: 1.0e+400 gives infinity, 1.0e-400 gives 0.0.
  if (ec == std::errc::result_out_of_range) {
    // Python's float() gives inf or 0.0 where the value is beyond the double range.
    return s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] == '-'
               ? 0.0
               : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != s.data() + s.size()) fail("invalid float '" + text + "'", node);
  return d;
}

json construct_float(const std::string& text, const Node& node, bool implicit) {
  std::string v = ascii_lower(without_underscores(text));
  if (v.empty()) fail("invalid float '" + text + "'", node);
  // The sign is kept apart and multiplied in at the end, so -0.0 keeps its sign.
  double sign = 1;
  if (v[0] == '-') sign = -1;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return json(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return json(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) {
    double value = 0;
    std::size_t start = 0;
    std::vector<double> parts;
    for (;;) {
      std::size_t colon = v.find(':', start);
      parts.push_back(
          decimal(std::string_view(v).substr(start, colon == std::string::npos ? std::string::npos : colon - start),
                  text, node));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    for (double p : parts) value = value * 60 + p;
    return json(sign * value);
  }
  // Untagged text has already matched is_float. A !!float tag may stand on other forms, such as
  // 1e5, which go to parse_float, and its error is given a position.
  if (implicit) return json(sign * decimal(v, text, node));
  try {
    return json(sign * pycompat::parse_float(v));
  } catch (const Error&) {
    fail("invalid float '" + text + "'", node);
  }
}

// With a !!bool tag any mix of case passes, so "yES" is true here though untagged it is text.
json construct_bool(const std::string& text, const Node& node) {
  const std::string v = ascii_lower(text);
  if (v == "yes" || v == "true" || v == "on") return json(true);
  if (v == "no" || v == "false" || v == "off") return json(false);
  fail("invalid boolean '" + text + "'", node);
}

json construct_binary(const Node& node) {
  std::string bytes;
  try {
    bytes = base64::b64decode(node.value);
  } catch (const ValueError& e) {
    fail(std::string("failed to decode base64 data: ") + e.what(), node);
  }
  return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

json construct_scalar(const Node& node, bool as_key) {
  const std::string& tag = node.tag;
  const std::string& text = node.value;
  std::string_view kind;
  bool implicit = false;
  if (tag == "?") {
    // The resolver sets the type of unquoted, untagged text; a quoted "12" takes the next branch
    // and stays text.
    kind = resolve_plain_scalar(text);
    implicit = true;
  } else if (tag == "!") {
    kind = "str";
  } else if (tag.rfind(kCore, 0) == 0) {
    kind = std::string_view(tag).substr(kCore.size());
  } else {
    kind = {};
  }
  // JSON has no date type, so a timestamp keeps its text. An unquoted "=" is accepted as a key but
  // refused as a value.
  if (kind == "str" || kind == "timestamp" || (as_key && kind == "value")) return json(text);
  if (kind == "null") return json(nullptr);
  if (kind == "bool") return construct_bool(text, node);
  if (kind == "int") return construct_int(text, node);
  if (kind == "float") return construct_float(text, node, implicit);
  if (kind == "binary") return construct_binary(node);
  fail("could not determine a constructor for the tag '" + (implicit ? std::string(kCore) + std::string(kind) : tag) +
           "'",
       node);
}

// A quoted "<<" carries the tag "!" and is an ordinary key.
bool is_merge_key(const Node& key) {
  return key.kind == Node::Kind::scalar &&
         ((key.tag == "?" && key.value == "<<") || key.tag == std::string(kCore) + "merge");
}

// Counts visits, not distinct nodes: a list reached through ten aliases is counted ten times,
// which is what limits the size of the expanded tree. One Builder serves one document.
struct Builder {
  std::size_t nodes = 0;

  void count(const Node& node) {
    if (++nodes > kMaxNodes) fail("document too large (more than " + std::to_string(kMaxNodes) + " nodes)", node);
  }

  using Pairs = std::vector<std::pair<const Node*, const Node*>>;

  // The mapping's pairs with merge keys replaced by the pairs they bring, those first.
  Pairs flatten(const Node& map, int depth) {
    if (depth > kMaxDepth) fail("document nested too deeply", map);
    Pairs merged, own;
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
      const Node& key = *map.items[i];
      const Node& value = *map.items[i + 1];
      // Map keys do not pass through build(), so they are counted here; that also limits maps
      // merged again and again.
      count(key);
      if (!is_merge_key(key)) {
        own.emplace_back(&key, &value);
        continue;
      }
      if (value.kind == Node::Kind::mapping) {
        Pairs sub = flatten(value, depth + 1);
        merged.insert(merged.end(), sub.begin(), sub.end());
      } else if (value.kind == Node::Kind::sequence) {
        std::vector<Pairs> subs;
        for (const Node* sub : value.items) {
          if (sub->kind != Node::Kind::mapping) fail("expected a mapping for merging", *sub);
          subs.push_back(flatten(*sub, depth + 1));
        }
        // Later pairs win when the map is filled, so the list is added backwards: in <<: [a, b]
        // the values of a override those of b.
        for (auto r = subs.rbegin(); r != subs.rend(); ++r) merged.insert(merged.end(), r->begin(), r->end());
      } else {
        fail("expected a mapping or list of mappings for merging", value);
      }
    }
    // The map's own pairs go last and so override merged ones: x: 1 merged into a map with x: 2
    // gives 2, in the place the merged x took.
    merged.insert(merged.end(), own.begin(), own.end());
    return merged;
  }

  // The container's core tag without the prefix ("map", "seq", "set", "omap", "pairs"), or
  // the default one for an untagged container.
  static std::string container_kind(const Node& node, std::string_view fallback) {
    const std::string& tag = node.tag;
    if (tag == "?" || tag == "!") return std::string(fallback);
    if (tag.rfind(kCore, 0) == 0) {
      std::string kind = tag.substr(kCore.size());
      // The tag has to fit the node's shape: !!set on a list is refused, like an unknown tag.
      const bool known = node.kind == Node::Kind::mapping ? (kind == "map" || kind == "set")
                                                          : (kind == "seq" || kind == "omap" || kind == "pairs");
      if (known) return kind;
    }
    fail("could not determine a constructor for the tag '" + tag + "'", node);
  }

  // A key as the tree holds it: text as it is, any other scalar as JSON writes a key of that
  // value (1, true, null, 1.5). Collections cannot be keys, as in a safe loader.
  static std::string key_text(const Node& k) {
    if (k.kind != Node::Kind::scalar) fail("found unhashable key", k);
    // The key is resolved before it is written out, so 0x10 becomes "16" and yes becomes "true";
    // keys 16 and 0x10 in one map are therefore the same key.
    const json key = construct_scalar(k, true);
    switch (key.type()) {
      case json::value_t::string: return key.get<std::string>();
      case json::value_t::null: return "null";
      case json::value_t::boolean: return key.get<bool>() ? "true" : "false";
      case json::value_t::number_integer: return std::to_string(key.get<std::int64_t>());
      case json::value_t::number_unsigned: return std::to_string(key.get<std::uint64_t>());
      case json::value_t::number_float: {
        const double d = key.get<double>();
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return pycompat::float_repr(d);
      }
      default: return k.value;  // binary: its base64 text
    }
  }

  json build(const Node& node, int depth) {
    if (depth > kMaxDepth) fail("document nested too deeply", node);
    count(node);
    switch (node.kind) {
      case Node::Kind::scalar: return construct_scalar(node, false);
      case Node::Kind::sequence: {
        const std::string kind = container_kind(node, "seq");
        json out = json::array();
        for (const Node* item : node.items) {
          if (kind == "seq") {
            out.push_back(build(*item, depth + 1));
            continue;
          }
          // Ordered pairs: each entry a mapping of one key, kept as a [key, value] list.
          if (item->kind != Node::Kind::mapping || item->items.size() != 2)
            fail("expected a mapping of length 1", *item);
          // This mapping is taken apart here without going through build(), so it is counted by
          // hand.
          count(*item);
          const Node& key = *item->items[0];
          if (key.kind != Node::Kind::scalar) fail("found unhashable key", key);
          // Repeated keys are kept: !!pairs [a: 1, a: 2] gives [["a", 1], ["a", 2]].
          out.push_back(json::array({build(key, depth + 1), build(*item->items[1], depth + 1)}));
        }
        return out;
      }
      case Node::Kind::mapping: {
        const std::string kind = container_kind(node, "map");
        if (kind == "set") {
          // A set's members are its keys; the tree keeps them as a list in the file's order.
          json out = json::array();
          for (const auto& [k, v] : flatten(node, depth)) {
            if (k->kind != Node::Kind::scalar) fail("found unhashable key", *k);
            json member = build(*k, depth + 1);
            // Compared by value after typing, so 1 and 0x1 are one member; the first keeps its
            // place.
            if (std::find(out.begin(), out.end(), member) == out.end()) out.push_back(std::move(member));
          }
          return out;
        }
        json out = json::object();
        for (const auto& [k, v] : flatten(node, depth)) {
          // A repeated key keeps its first place and takes the last value.
          out[key_text(*k)] = build(*v, depth + 1);
        }
        return out;
      }
    }
    return json(nullptr);
  }
};

// A text that a YAML 1.1 loader reads back as the same text when written without quotes.
bool plain_safe(const std::string& s) {
  // An empty text without quotes would read back as null.
  if (s.empty()) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // A first '-' or '+' is refused, and the set of characters is kept narrower than YAML allows:
  // quoting a text that did not need it does no harm.
  if (!(word(s[0]) || s[0] == '/' || s[0] == '.')) return false;
  for (char c : s)
    if (!(word(c) || c == '.' || c == '/' || c == '-' || c == '+')) return false;
  // on, 12 and 2024-01-05 pass the character test but resolve to other kinds, so they get quotes.
  return resolve_plain_scalar(s) == "str";
}

void check_utf8(const std::string& s) {
  // Plain ASCII needs no check; the first high byte has the whole text checked once, for the
  // exception alone.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      decode_text(s);  // throws for invalid UTF-8
      return;
    }
  }
}

void emit_text(YAML::Emitter& out, const std::string& s) {
  check_utf8(s);
  if (plain_safe(s))
    out << s;
  else
    out << YAML::DoubleQuoted << s;
}

// The float text of a YAML 1.1 dumper: repr, with ".0" added before a bare exponent.
std::string float_text(double d) {
  // The leading dot is part of YAML's spelling; inf or nan without it would read back as text.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string r = ascii_lower(pycompat::float_repr(d));
  // is_float needs a dot, so 1e+16 would read back as text; it is written as 1.0e+16.
  if (r.find('.') == std::string::npos) {
    auto e = r.find('e');
    if (e != std::string::npos)
      r.insert(e, ".0");
    else
      r += ".0";
  }
  return r;
}

void emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      // Block style has no form for an empty map, so it becomes {}; a key with nothing after it
      // would read as null.
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::Block << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        emit_text(out, it.key());
        out << YAML::Value;
        emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      return;
    case json::value_t::string: emit_text(out, v.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out << v.get<bool>(); return;
    case json::value_t::number_integer: out << std::to_string(v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out << std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: out << float_text(v.get<double>()); return;
    case json::value_t::null: out << YAML::Null; return;
    case json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out << YAML::Binary(bytes.data(), bytes.size());
      return;
    }
    default: throw TypeError("cannot write a value of this kind to YAML");
  }
}

// YAML streams may hold only printable characters (tab and line breaks aside); the parser would
// otherwise read a NUL as the end of the text or turn it into another character.
void check_printable(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length can be taken from the lead byte alone because the text has been through
    // decode_text; on broken UTF-8 the reads below could pass its end.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // For four bytes cp stays the lead byte, F0 to F4, which passes the test below: characters
    // from U+10000 up are accepted without being decoded.
    std::uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
    if (len == 3) cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
    const bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp != 0xFFFE && cp != 0xFFFF);
    if (!printable) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", cp);
      throw ValueError("unacceptable character #x" + std::string(hex) +
                       ": special characters are not allowed at line " + std::to_string(line) + ", column " +
                       std::to_string(column));
    }
    if (cp == 0x0A) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw RuntimeError("YAML reader: out of memory");
    // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the
    // parser.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (held_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, valid until the following call.
  const yaml_event_t& next() {
    // Strings inside the previous event are freed here, so compose() copies what it keeps.
    if (held_) yaml_event_delete(&event_);
    // Cleared before parsing, so that after a failed parse the destructor does not delete the old
    // event again.
    held_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      const auto& mark = parser_.problem_mark;
      throw ValueError("error at line " + std::to_string(mark.line + 1) + ", column " +
                       std::to_string(mark.column + 1) + ": " +
                       (parser_.context ? std::string(parser_.context) + ": " : "") +
                       (parser_.problem ? parser_.problem : "invalid YAML"));
    }
    held_ = true;
    return event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

std::string text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

struct Document {
  std::deque<Node> nodes;  // stable addresses: aliases point into it
  const Node* root = nullptr;
};

// The nodes of the stream's one document, read in a single pass. Faults come in this order,
// wherever they are in the stream: libyaml's own, an undefined alias or too many nodes, more
// than one document.
Document compose(std::string_view text) {
  Parser parser(text);
  Document doc;
  std::vector<Node*> open;
  std::unordered_map<std::string, const Node*> anchors;
  // Kept rather than thrown, so that the loop reads on and an error from next() further down the
  // stream comes first.
  std::string fault, another;
  int documents = 0;
  for (;;) {
    const yaml_event_t& e = parser.next();
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_DOCUMENT_START_EVENT) {
      ++documents;
      anchors.clear();  // an anchor names a node of its own document only
    }
    // After a fault the rest is only parsed: container ends are skipped too, so open is out of
    // step from then on and the document is discarded.
    if (!fault.empty() || e.type == YAML_STREAM_START_EVENT || e.type == YAML_DOCUMENT_START_EVENT ||
        e.type == YAML_DOCUMENT_END_EVENT)
      continue;
    if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
      open.pop_back();
      continue;
    }
    const std::string where = at(e.start_mark.line, e.start_mark.column);
    // Nodes of a further document are still composed, so an undefined alias there is found; the
    // position kept is that of the first such node.
    if (documents > 1 && another.empty())
      another = "expected a single document in the stream, but found another document" + where;
    const Node* node = nullptr;
    Node* opened = nullptr;
    if (e.type == YAML_ALIAS_EVENT) {
      // An anchor names the node read last under its name, and only once that node has begun.
      const auto it = anchors.find(text_of(e.data.alias.anchor));
      if (it == anchors.end()) {
        fault = "error" + where + ": the referenced anchor is not defined";
        continue;
      }
      node = it->second;
    } else {
      if (doc.nodes.size() >= kMaxNodes) {
        fault = "document too large (more than " + std::to_string(kMaxNodes) + " nodes)" + where;
        continue;
      }
      Node& n = doc.nodes.emplace_back();
      n.line = e.start_mark.line;
      n.column = e.start_mark.column;
      const yaml_char_t* anchor = nullptr;
      const yaml_char_t* tag = nullptr;
      const char* untagged = "?";
      if (e.type == YAML_SCALAR_EVENT) {
        anchor = e.data.scalar.anchor;
        tag = e.data.scalar.tag;
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // plain_implicit is set for an unquoted scalar without a tag. So yes gets "?" and can
        // become a boolean, while "yes" in quotes gets "!" and stays text.
        if (!e.data.scalar.plain_implicit) untagged = "!";
      } else {
        const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        n.kind = sequence ? Node::Kind::sequence : Node::Kind::mapping;
        anchor = sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        tag = sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        opened = &n;
      }
      n.tag = tag ? text_of(tag) : untagged;
      // Recorded at the node's start, before its children are read, so an alias inside it finds
      // it. A reused name replaces the earlier one for later aliases.
      if (anchor) anchors[text_of(anchor)] = &n;
      node = &n;
    }
    if (open.empty()) {
      if (documents == 1) doc.root = node;
    } else {
      open.back()->items.push_back(node);
    }
    // Pushed after being attached above; if pushed earlier, open.back() would be the node itself
    // and it would become its own child.
    if (opened) open.push_back(opened);
  }
  if (!fault.empty()) throw ValueError(fault);
  if (!another.empty()) throw ValueError(another);
  return doc;
}

}  // namespace

std::string_view resolve_plain_scalar(std::string_view text) {
  // The order in which a YAML 1.1 loader tries its resolvers.
  if (is_bool(text)) return "bool";
  if (is_float(text)) return "float";
  if (is_int(text)) return "int";
  if (text == "<<") return "merge";
  // A key with nothing after its colon has an empty plain value and so reads as null.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return "null";
  if (is_timestamp(text)) return "timestamp";
  if (text == "=") return "value";
  return "str";
}

nlohmann::ordered_json parse_yaml(std::string_view text) {
  check_printable(decode_text(text));  // not UTF-8: ValueError
  const Document doc = compose(text);
  // A stream without a document, such as one holding just comments, gives null.
  if (!doc.root) return json(nullptr);
  Builder b;
  return b.build(*doc.root, 0);
}

std::string dump_yaml(const nlohmann::ordered_json& tree) {
  YAML::Emitter out;
  // Non-ASCII texts are written in double quotes with escapes, so the output is ASCII.
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out.SetIndent(2);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, tree);
  // The emitter records an error instead of throwing, so its state is checked before the text is
  // used.
  if (!out.good()) throw ValueError("YAML writer: " + out.GetLastError());
  std::string s = out.c_str();
  s.push_back('\n');
  return s;
}

}  // namespace vantoria::config
