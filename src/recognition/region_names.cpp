/*
 * Maps a region word in two steps: its normalised key selects an API region code from a hashed
 * alias table, and that code selects the reader's group token from a short array. An unknown word
 * throws in the first step, so to_internal_region passes the error on.
 */
#include "recognition/region_names.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "recognition/region_tables.hpp"

namespace vantoria::recognition {
namespace {

const std::unordered_map<std::string_view, std::string_view>& alias_table() {
  // Filled on the first call and then only read; if an alias occurs twice, its first row counts.
  static const auto table = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& entry : kAliasToApiRegion) m.emplace(entry.alias, entry.token);
    return m;
  }();
  return table;
}

}  // namespace

std::string normalize_region_key(const std::optional<std::string>& region) {
  if (!region) return "univ";
  // " South-Korea " becomes "southkorea", the form in which keys are looked up.
  std::string key = pycompat::lower(pycompat::strip(*region));
  for (char c : {'_', ' ', '-'}) key.erase(std::remove(key.begin(), key.end(), c), key.end());
  return key;
}

std::string normalize_region_alias(const std::optional<std::string>& region) {
  const auto& table = alias_table();
  auto it = table.find(normalize_region_key(region));
  if (it != table.end()) return std::string(it->second);
  // Quotes the word as the caller gave it, not the normalised key that failed, with "None"
  // standing for an absent one.
  throw ValueError("Unsupported region '" + region.value_or("None") +
                   "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), "
                   "or region (eu, na, kr, cn, jp, univ).");
}

std::string to_api_region(const std::optional<std::string>& region) { return normalize_region_alias(region); }

std::string to_internal_region(const std::optional<std::string>& region) {
  std::string code = normalize_region_alias(region);
  for (const auto& entry : kApiToInternalRegion)
    if (entry.alias == code) return std::string(entry.token);
  return "univ";  // every code of the alias table has a row above
}

}  // namespace vantoria::recognition
