#pragma once

// The server section's defaults, written once: the default configuration tree and the command
// line's help texts and fall-backs take them from here.

namespace vantoria::config {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8000;
inline constexpr int kDefaultThreads = 4;

}  // namespace vantoria::config
