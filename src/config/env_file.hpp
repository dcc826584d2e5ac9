#pragma once

// The environment file of the cloud login (.vantoria_env in the data home): shell-style
// "export KEY=\"value\"" lines, read leniently and updated in place line by line.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace vantoria::config {

// Key to value of the file's assignments, in the order keys first appear (a later assignment
// wins). A missing or unreadable file gives an empty map; text that is not UTF-8 throws ValueError.
nlohmann::ordered_json read_env_file(const std::filesystem::path& path);

// Sets each key of updates (an object of text or null) in the file: the first line of the key
// becomes export KEY="value", later lines of it are dropped, an empty or null value removes
// the key, keys without a line are appended; every other line stays verbatim. The file is
// owner-only and replaced in one step. A key or value holding a line break or NUL, or text
// that is not UTF-8, throws ValueError before anything is written. Returns path.
std::filesystem::path write_env_values(const std::filesystem::path& path, const nlohmann::ordered_json& updates);

// The cloud login: {"username", "signature", "valid"}, each text or null, taken from
// VANTORIA_ANPR_USERNAME / VANTORIA_ANPR_SIGNATURE and, for a missing or empty one, from the file.
nlohmann::ordered_json load_credentials();

}  // namespace vantoria::config
