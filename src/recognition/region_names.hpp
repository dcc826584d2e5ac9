#pragma once

// Region names: a region word typed by a person (country code, country name or region name)
// to one of six coarse API region codes, and each code to the reader's group token.

#include <optional>
#include <string>
#include <string_view>

namespace vantoria::recognition {

// Absent -> "univ"; otherwise strip, lower-case (full Unicode), drop "_", " " and "-". "+" stays.
std::string normalize_region_key(const std::optional<std::string>& region);

// One of eup, na, kr, cn, jp, univ. Throws ValueError "Unsupported region '<region as passed>'. ..."
std::string normalize_region_alias(const std::optional<std::string>& region);
std::string to_api_region(const std::optional<std::string>& region);

// One of korea, euplus, na, china, japan, univ.
std::string to_internal_region(const std::optional<std::string>& region);

}  // namespace vantoria::recognition
