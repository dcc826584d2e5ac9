#pragma once

// JSON text exactly as Python's json.dumps writes it, for texts that are stored, compared or
// fixed by the system (database columns, HTTP bodies, printed records).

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

// json.loads for texts the system reads back; throws ValueError with the parser's message.
ordered_json loads(const std::string& text);

// Python's truth test of a value: null, false, 0, 0.0, "" and empty lists or objects are false.
bool truthy(const ordered_json& value);

}  // namespace vantoria::json
