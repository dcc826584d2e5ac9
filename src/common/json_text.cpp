/*
 * Turns ordered_json trees into the text Python would write, and parses such text back. Writing
 * goes from dumps through a Writer that recurses over the tree and appends to one string. Reading
 * goes through loads, which hands plain text to parse_strict and otherwise parses a marked copy,
 * whose callback puts NaN and the infinities back; both cap the nesting through check_depth. The
 * foreign and as_foreign functions pack a host value into a tagged binary and unpack it, so they
 * must agree on the byte layout. The helpers at the end answer Python's questions about a value,
 * asking as_foreign where a binary may turn up.
 */
#include "common/json_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::json {

namespace {

// One UTF-16 unit; the buffer fits any unsigned value so the compiler can prove no truncation.
void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// A JSON string as Python's encoder writes it. A byte that starts no valid UTF-8 sequence
// stands for the lone surrogate Python's surrogateescape makes of it: escaped as such in
// ASCII output, passed through unchanged otherwise, so nothing is lost.
void append_string(std::string& out, std::string_view text, bool ensure_ascii, bool replace_invalid) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Moves i past what it read, so text[start, i) holds the raw bytes of c.
    const char32_t c = pycompat::next_code_point(text, i);
    if (c >= 0xDC80 && c <= 0xDCFF) {
      if (ensure_ascii) {
        append_u_escape(out, static_cast<unsigned>(c));
      } else if (replace_invalid) {
        out += "\xEF\xBF\xBD";
      } else {
        // Copies a single byte, so it relies on next_code_point consuming exactly one for each
        // invalid byte.
        out += text[start];
      }
      continue;
    }
    // The continue in each case belongs to the while loop: a character with a short escape skips
    // the range tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, static_cast<unsigned>(c));
    } else if (!ensure_ascii || c < 0x7F) {
      out.append(text.substr(start, i - start));
    } else if (c <= 0xFFFF) {
      append_u_escape(out, static_cast<unsigned>(c));
    } else {
      const auto v = static_cast<unsigned>(c) - 0x10000u;
      append_u_escape(out, 0xD800u + (v >> 10));
      append_u_escape(out, 0xDC00u + (v & 0x3FFu));
    }
  }
  out += '"';
}

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
  } else {
    out += pycompat::float_repr(x);
  }
}

// Holds references only, so the options and the output string must outlive it. The level passed
// around is that of the value being written; its items are one deeper.
class Writer {
 public:
  Writer(const DumpsOptions& options, std::string& out) : options_(options), out_(out) {}

  void write(const ordered_json& value, int level) {
    switch (value.type()) {
      case ordered_json::value_t::null: out_ += "null"; return;
      case ordered_json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case ordered_json::value_t::number_integer: out_ += std::to_string(value.get<std::int64_t>()); return;
      case ordered_json::value_t::number_unsigned: out_ += std::to_string(value.get<std::uint64_t>()); return;
      case ordered_json::value_t::number_float: append_float(out_, value.get<double>()); return;
      case ordered_json::value_t::string:
        append_string(out_, value.get_ref<const std::string&>(), options_.ensure_ascii, options_.replace_invalid);
        return;
      case ordered_json::value_t::array: write_array(value, level); return;
      case ordered_json::value_t::object: write_object(value, level); return;
      case ordered_json::value_t::binary:
        // A foreign value is named by its own type here, any other binary as bytes. The throw
        // leaves dumps, so no partial text reaches the caller.
        throw TypeError("Object of type " + python_type_name(value) + " is not JSON serializable");
      case ordered_json::value_t::discarded: break;
    }
    throw TypeError("Object of type discarded is not JSON serializable");
  }

 private:
  // Before an item: ", " on one line, or "," and a new line indented to the item's level.
  void separate(bool first, int level) {
    // An indent of 0 is not one-line output: it still puts each item on a new line, just without
    // leading spaces.
    if (options_.indent < 0) {
      if (!first) out_ += options_.compact ? "," : ", ";
      return;
    }
    if (!first) out_ += ',';
    newline(level);
  }

  // Must be called only with indent >= 0, since a negative one would wrap to a huge count in the
  // cast. Indent 2 at level 3 gives six spaces.
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(options_.indent), ' ');
  }

  void write_array(const ordered_json& value, int level) {
    // Python writes an empty list as [] even when indenting, so no newline may go between the
    // brackets.
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      separate(first, level + 1);
      first = false;
      write(item, level + 1);
    }
    // The closing bracket goes back to the container's own level, one less than its items.
    if (options_.indent >= 0) newline(level);
    out_ += ']';
  }

  void write_object(const ordered_json& value, int level) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      separate(first, level + 1);
      first = false;
      append_string(out_, key, options_.ensure_ascii, options_.replace_invalid);
      // With indentation the compact flag has no effect, here as in separate: a key is then
      // followed by a colon and a space.
      out_ += options_.compact && options_.indent < 0 ? ":" : ": ";
      write(item, level + 1);
    }
    if (options_.indent >= 0) newline(level);
    out_ += '}';
  }

  const DumpsOptions& options_;
  std::string& out_;
};

// Python reads the bare words NaN, Infinity and -Infinity as numbers; the parser does not.
// Outside string literals each is swapped for an empty string, and the kind of every string
// literal is noted in text order, so the parser's callbacks (also in text order) can turn
// exactly those back into numbers.
enum class Literal : char { Text, Nan, Inf, NegInf };

// Pushes one kind per string literal in the marked text, keys included. For {"a": NaN, "b": "x"}
// the marked text is {"a": "", "b": "x"} and the kinds are Text, Nan, Text, Text. Returns whether
// any word was swapped.
bool mark_special_numbers(const std::string& text, std::string& marked, std::vector<Literal>& kinds) {
  struct Word {
    std::string_view word;
    Literal kind;
  };
  constexpr Word kWords[] = {{"NaN", Literal::Nan}, {"Infinity", Literal::Inf}, {"-Infinity", Literal::NegInf}};
  bool found = false;
  bool in_string = false;
  marked.clear();
  kinds.clear();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      marked += c;
      // A backslash and the character after it are copied as a pair, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < text.size()) {
        marked += text[i + 1];
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& w : kWords) {
      // Near the end of the text substr gives a shorter piece, which simply compares unequal. For
      // -Infinity the scan meets the minus first, so the whole word matches before plain Infinity
      // could.
      if (std::string_view(text).substr(i, w.word.size()) == w.word) {
        marked += "\"\"";
        kinds.push_back(w.kind);
        i += w.word.size();
        replaced = found = true;
        break;
      }
    }
    if (replaced) continue;
    if (c == '"') {
      in_string = true;
      kinds.push_back(Literal::Text);
    }
    marked += c;
    ++i;
  }
  return found;
}

}  // namespace

std::string dumps(const ordered_json& value, const DumpsOptions& options) {
  std::string out;
  Writer(options, out).write(value, 0);
  return out;
}

namespace {

using ParseEvent = ordered_json::parse_event_t;

// Called by the parser before each container opens, with the number already open.
void check_depth(int depth, ParseEvent event) {
  // The outermost container arrives with depth 0, so 1000 nested containers pass and the one
  // inside them is refused.
  if ((event == ParseEvent::object_start || event == ParseEvent::array_start) && depth >= kMaxDepth) {
    throw ValueError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                     (event == ParseEvent::object_start ? "object" : "array") + " from a unicode string");
  }
}

}  // namespace

ordered_json loads(const std::string& text) {
  try {
    std::string marked;
    std::vector<Literal> kinds;
    // Without special words the original text is parsed, so positions in the parser's messages
    // refer to the text as given.
    if (!mark_special_numbers(text, marked, kinds)) return parse_strict(text);
    std::size_t next = 0;
    const auto restore = [&](int depth, ParseEvent event, ordered_json& parsed) {
      check_depth(depth, event);
      // Only keys and string values consume an entry of kinds. Each string literal must advance
      // next exactly once, or later strings would be matched with the wrong kind.
      if (!parsed.is_string() || (event != ParseEvent::key && event != ParseEvent::value)) return true;
      const Literal kind = next < kinds.size() ? kinds[next] : Literal::Text;
      ++next;
      if (kind == Literal::Text) return true;
      // A bare word used as a key, as in {NaN: 1}, has become an empty string that the parser
      // accepts, so it has to be refused here.
      if (event == ParseEvent::key) {
        throw ValueError("Expecting property name enclosed in double quotes");
      }
      const double inf = std::numeric_limits<double>::infinity();
      // Replaces the placeholder in the parser's own value before it is stored in its container.
      parsed = kind == Literal::Nan ? std::numeric_limits<double>::quiet_NaN() : (kind == Literal::Inf ? inf : -inf);
      return true;
    };
    return ordered_json::parse(marked, restore);
  } catch (const ordered_json::exception& e) {
    // Callers see ValueError and never the library's exception types.
    throw ValueError(e.what());
  }
}

ordered_json parse_strict(const std::string& text) {
  try {
    return ordered_json::parse(text, [](int depth, ParseEvent event, ordered_json&) {
      check_depth(depth, event);
      return true;
    });
  } catch (const ordered_json::exception& e) {
    throw ValueError(e.what());
  }
}

namespace {

// Tells binaries made by foreign from any other; as_foreign ignores a binary without it.
constexpr std::uint8_t kForeignSubtype = 0x56;

// Appends the raw bytes of v in the machine's own byte order, so T must be trivially copyable and
// its exact type fixes the width written.
template <class T>
void put(std::vector<std::uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Counterpart of put. Needs at <= in.size(), or the subtraction would wrap; when too few bytes are
// left, v and at stay as they were. The memcpy is there because fields are packed without
// alignment.
template <class T>
bool take(const std::vector<std::uint8_t>& in, std::size_t& at, T& v) {
  if (in.size() - at < sizeof v) return false;
  std::memcpy(&v, in.data() + at, sizeof v);
  at += sizeof v;
  return true;
}

}  // namespace

// Layout: handle, truth byte, flag and number, flag and integer, then the type name. An absent
// number is still written, as zero with its flag at 0, so the name starts at the same offset in
// every value.
ordered_json foreign(const ForeignValue& value) {
  std::vector<std::uint8_t> bytes;
  put(bytes, value.handle);
  put(bytes, static_cast<std::uint8_t>(value.truthy));
  put(bytes, static_cast<std::uint8_t>(value.number.has_value()));
  put(bytes, value.number.value_or(0.0));
  put(bytes, static_cast<std::uint8_t>(value.integer.has_value()));
  put(bytes, value.integer.value_or(0));
  bytes.insert(bytes.end(), value.type_name.begin(), value.type_name.end());
  return ordered_json::binary(std::move(bytes), kForeignSubtype);
}

std::optional<ForeignValue> as_foreign(const ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kForeignSubtype) return std::nullopt;
  ForeignValue out;
  std::size_t at = 0;
  std::uint8_t truth = 0, has_number = 0, has_integer = 0;
  double number = 0;
  std::int64_t integer = 0;
  // The order and types must mirror the put calls in foreign; a binary too short for the fixed
  // fields is treated as not foreign.
  if (!take(bytes, at, out.handle) || !take(bytes, at, truth) || !take(bytes, at, has_number) ||
      !take(bytes, at, number) || !take(bytes, at, has_integer) || !take(bytes, at, integer))
    return std::nullopt;
  out.truthy = truth != 0;
  // The flag, not the value, decides: a stored 0 with its flag set is a real zero, while a cleared
  // flag leaves the optional empty.
  if (has_number) out.number = number;
  if (has_integer) out.integer = integer;
  // No length is stored for the name: it is whatever follows the fixed fields, so it must stay
  // last.
  out.type_name.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return out;
}

std::string python_repr(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return pycompat::repr(v.get_ref<const std::string&>());
    case ordered_json::value_t::null: return "None";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_float: return pycompat::float_repr(v.get<double>());
    case ordered_json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + python_repr(v[i]);
      return out + "]";
    }
    case ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it, first = false)
        out += (first ? "" : ", ") + pycompat::repr(it.key()) + ": " + python_repr(it.value());
      return out + "}";
    }
    // Integers, signed and unsigned, end up here; their JSON digits are also Python's repr.
    default: return v.dump();
  }
}

std::string python_type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object: return "dict";
    case ordered_json::value_t::array: return "list";
    case ordered_json::value_t::string: return "str";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::binary: {
      auto f = as_foreign(v);
      return f ? f->type_name : "bytes";
    }
    default: return "NoneType";
  }
}

bool truthy(const ordered_json& v) {
  // Asked first because a foreign value is a binary, which empty() at the end reports as
  // non-empty, making it true whatever the host said.
  if (auto f = as_foreign(v)) return f->truthy;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // NaN compares unequal to 0.0 and so counts as true, as in Python.
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

double number_of(const ordered_json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  // The library does not count a boolean as a number, so it needs its own branch.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  auto f = as_foreign(v);
  // A foreign value without a float value falls through to the error, which names its host type.
  if (f && f->number) return *f->number;
  throw TypeError(std::string(what) + " must be a number, not '" + python_type_name(v) + "'");
}

}  // namespace vantoria::json
