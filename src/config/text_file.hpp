#pragma once

// File access shared by the configuration store: reading text as Python's text mode does
// (strict UTF-8, universal newlines) and writing files that may hold a secret.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantoria::config {

// The file's bytes, or nothing when it cannot be opened or read (err, when given, gets errno;
// EFBIG when the file holds more than max_bytes, which are never all read).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, int* err = nullptr,
                                           std::size_t max_bytes = SIZE_MAX);

// Strict UTF-8 check with Python's decoding-error text; \r\n and lone \r become \n.
// Throws ValueError ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte").
std::string decode_text(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view utf8) noexcept;

// Replaces the file with content, owner-only (0600) from the first byte: a new file beside it,
// created exclusively without following links, set to 0600 before anything is written, flushed,
// then renamed over the target. A failure leaves the old file as it was. Throws OSError.
void write_private_file(const std::filesystem::path& path, std::string_view content);

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

}  // namespace vantoria::config
