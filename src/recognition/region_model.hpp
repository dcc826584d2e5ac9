#pragma once

// The reader's region model: region words to reader region tokens, and the model's per-region
// lists of allowed vocabulary indices re-keyed under those tokens.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/region_tables.hpp"

namespace vantoria::recognition {

using IndexList = std::vector<std::int64_t>;

// Lists are shared, never edited once built: a region switch swaps whole pointers, so a read
// in progress keeps the list it started with.
using SharedIndexList = std::shared_ptr<const IndexList>;

// Insertion-ordered token -> allowed indices.
using NationalMappings = std::vector<std::pair<std::string, SharedIndexList>>;

inline constexpr std::string_view kUniversalRegion = "univ";

// Lower-case (full Unicode), strip white space at both ends, drop "_", " " and "-", then
// "+" -> "plus".
std::string normalize_region_token(std::string_view word);

// The token a region word selects: its REGION_MAPPING entry, else the normalised word itself.
std::string resolve_region(std::string_view word);

// REGION_MAPPING as an ordered JSON object (keys as stored, sa_group included).
nlohmann::ordered_json region_mapping_json();

// Re-keys the configuration's national_mappings object under resolved tokens (first list kept
// as given, collisions merged into a sorted union) and derives the group lists. Throws
// TypeError when `raw` is not an object or a value is not an array of integers.
NationalMappings normalize_national_mappings(const nlohmann::ordered_json& raw);

// The list stored under `token`, or null.
SharedIndexList find_mapping(const NationalMappings& mappings, std::string_view token);

// Keys sorted by code point, then "univ" (always appended, even when a key univ exists).
std::vector<std::string> available_regions(const NationalMappings& mappings);

}  // namespace vantoria::recognition
