#pragma once

// One HTTPS download: streamed to a temporary file beside the
// target (under an in-process lock on the target), checked, then renamed over the target.
// Redirects are followed to HTTPS addresses only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vantoria::download {

struct DownloadOptions {
  std::chrono::seconds timeout{60};       // connecting and each wait for data
  std::optional<std::string> user_agent;  // none: no header of our own
  bool gguf_magic = false;                // the file must begin with "GGUF"
  std::optional<std::string> sha256;      // lower-case hex the bytes must hash to
};

// Throws OSError for transfer and file errors, ValueError for a failed check.
void download_file(const std::string& url, const std::filesystem::path& dest, const DownloadOptions& options);

// An OSError text for a failed request, as the user should read it (never holds the address).
std::string describe_http_error(const std::exception& e);

}  // namespace vantoria::download
