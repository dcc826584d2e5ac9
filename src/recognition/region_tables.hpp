#pragma once

// The region tables as compile-time arrays, built from region_tables.inc in its stored order.

#include <string_view>

namespace vantoria::recognition {

struct RegionAlias {
  std::string_view alias;
  std::string_view token;
};

// The reader's table: 215 region words to 95 reader region tokens.
inline constexpr RegionAlias REGION_MAPPING[] = {
#define VT_READER_ALIAS(alias, token) {alias, token},
#include "recognition/region_tables.inc"
};

// Region names: API region code to reader group token (6), and alias to API region code (146).
inline constexpr RegionAlias kApiToInternalRegion[] = {
#define VT_API_CODE(code, internal) {code, internal},
#include "recognition/region_tables.inc"
};

inline constexpr RegionAlias kAliasToApiRegion[] = {
#define VT_API_ALIAS(alias, code) {alias, code},
#include "recognition/region_tables.inc"
};

}  // namespace vantoria::recognition
