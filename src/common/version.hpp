#pragma once

namespace vantoria {

// The package version; the build, the Python package and `vt-anpr version` all read it from here.
inline constexpr const char* kVersion = "4.0.0";

}  // namespace vantoria
