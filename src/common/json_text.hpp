#pragma once

// JSON text exactly as Python's json.dumps writes it, for texts that are stored, compared or
// fixed by the system (database columns, HTTP bodies, printed records).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantoria::json {

using ordered_json = nlohmann::ordered_json;

struct DumpsOptions {
  int indent = -1;           // -1: one line with ", " and ": "; >= 0: newlines, that many spaces, "," and ": "
  bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs beyond the BMP)
  bool compact = false;      // with indent -1: "," and ":" as separators (the web framework's form)
  // Without ensure_ascii, a byte that is not UTF-8 becomes U+FFFD instead of passing through,
  // so the text stays valid UTF-8 (HTTP answers).
  bool replace_invalid = false;
};

// Floats as repr(float) (NaN, Infinity, -Infinity unquoted), integers as integers, keys in order.
std::string dumps(const ordered_json& value, const DumpsOptions& options = {});

// Nesting deeper than this is refused when reading, as Python's decoder refuses it past its
// recursion limit: copying, comparing and writing a value each recurse once per level, so a
// deeper text would exhaust a thread's stack.
inline constexpr int kMaxDepth = 1000;

// json.loads for texts the system reads back; throws ValueError with the parser's message.
ordered_json loads(const std::string& text);

// Standard JSON only (no NaN or Infinity), as a JSON-RPC peer sends it, nesting capped as
// loads caps it; throws ValueError with the parser's message.
ordered_json parse_strict(const std::string& text);

// Python's truth test of a value: null, false, 0, 0.0, "" and empty lists or objects are false;
// a foreign value answers for itself.
bool truthy(const ordered_json& value);

// A host script's value that JSON cannot hold (a Decimal, bytes, a date), carried through the
// core's records untouched as a JSON binary of its own subtype. The core learns only what it may
// ask of it; the host turns it back into the very object it was.
struct ForeignValue {
  std::uint64_t handle = 0;             // the host's reference to the object
  bool truthy = true;                   // bool(value)
  std::optional<double> number;         // float(value), for numbers
  std::optional<std::int64_t> integer;  // int(value), for numbers whose integer part fits
  std::string type_name;                // type(value).__name__, for messages
};
ordered_json foreign(const ForeignValue& value);
std::optional<ForeignValue> as_foreign(const ordered_json& value);

// repr() of the value Python's json.loads gives: {'a': 1, 'b': True, 'c': None, 'd': [1.5]}.
std::string python_repr(const ordered_json& value);

// Python's type name of a value ('int', 'str', 'dict', ...), for messages.
std::string python_type_name(const ordered_json& value);

// float() of a number a Python caller gave: a bool counts as 1 or 0, a foreign number (a
// Decimal) by its float value. Anything else throws TypeError "<what> must be a number, not '<type>'".
double number_of(const ordered_json& value, const char* what);

}  // namespace vantoria::json
