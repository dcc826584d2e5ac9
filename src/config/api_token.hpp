#pragma once

// The local API token kept in server/api_token under the data home.

#include <string>

namespace vantoria::config {

// The stored token (trimmed) when it has at least 32 characters and rotate is false; otherwise
// a new 43-character URL-safe token from 32 random bytes, stored owner-only with a line break.
// Throws OSError when the folder or file cannot be written, ValueError for a file that is not UTF-8.
std::string ensure_api_token(bool rotate = false);

// The token a local client sends: VANTORIA_ANPR_API_TOKEN trimmed when not blank, else the
// trimmed file content whatever its length, else "" (never creates anything).
std::string local_api_token();

// 43 characters of the URL-safe Base64 alphabet: 32 bytes of the system's secure random source.
std::string new_api_token();

}  // namespace vantoria::config
