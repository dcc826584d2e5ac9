#pragma once

// YAML reading and writing with the typing of a YAML 1.1 safe loader: plain scalars are
// resolved as YAML 1.1 does (yes/no/on/off booleans, ~ and null, 0x/0b/leading-0 octal and
// sexagesimal integers, floats only with a dot), quoted scalars are always text, merge keys
// are flattened, and any tag outside the core set is refused. The writer quotes every text
// that would read back as another type, so reading what it wrote gives the same tree.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantoria::config {

// Parses one YAML document (an empty stream gives null). A key that is not text becomes the
// text JSON gives it (1, true, null, 1.5); !!binary becomes bytes, !!set a list of its
// members, !!omap and !!pairs a list of [key, value] lists. Throws ValueError, with the line
// and column where known, for invalid YAML, a control character, more than one document, an
// unknown tag, a collection as a key, an integer beyond 64 bits, or a tree nested too deeply
// or too large.
nlohmann::ordered_json parse_yaml(std::string_view text);

// Block-style YAML of the tree, keys in the tree's order, text outside ASCII escaped, ending
// with a line break; bytes are written as !!binary. Throws ValueError for text that is not
// valid UTF-8.
std::string dump_yaml(const nlohmann::ordered_json& tree);

// The tag that the YAML 1.1 implicit resolver gives a plain scalar: "str", "null", "bool",
// "int", "float", "timestamp", "merge" or "value".
std::string_view resolve_plain_scalar(std::string_view text);

}  // namespace vantoria::config
