/*
 * Brings region words and the model configuration's keys to the same tokens, so that a word and a
 * key spelt differently still meet. Both pass through resolve_region, which normalises the word
 * and looks it up in a table built once from REGION_MAPPING. normalize_national_mappings builds
 * the token-to-list mapping on top of that, and find_mapping and available_regions read it.
 */
#include "recognition/region_model.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::recognition {
namespace {

void remove_all(std::string& text, char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); }

// Keys compared in normalised form, so sa_group is reached by "sa group" and "sa-group" too.
const std::unordered_map<std::string, std::string_view>& normalised_lookup() {
  // Built on the first call, which the language makes thread-safe. emplace keeps the first entry
  // when two aliases normalise alike, and the stored views stay valid because REGION_MAPPING lives
  // as long as the program.
  static const auto table = [] {
    std::unordered_map<std::string, std::string_view> m;
    for (const auto& entry : REGION_MAPPING) m.emplace(normalize_region_token(entry.alias), entry.token);
    return m;
  }();
  return table;
}

// Sorting must come first, as std::unique drops only adjacent repeats: {5, 2} and {2, 9} give {2,
// 5, 9}.
IndexList sorted_union(const IndexList& a, const IndexList& b) {
  IndexList out(a);
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

IndexList index_list_from(const nlohmann::ordered_json& value, const std::string& key) {
  if (!value.is_array()) throw TypeError("national_mappings['" + key + "'] must be a list of indices");
  IndexList out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_integer()) throw TypeError("national_mappings['" + key + "'] holds a non-integer index");
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is capped:
    // 2^63 becomes INT64_MAX.
    out.push_back(item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : item.get<std::int64_t>());
  }
  return out;
}

struct GroupRule {
  std::string_view group;
  std::string_view prefix;
  std::vector<std::string_view> excluded;
};

}  // namespace

std::string normalize_region_token(std::string_view word) {
  // For example " EU+ " becomes "eu+" here and "euplus" after the loop below.
  std::string text = pycompat::strip(pycompat::lower(word));
  remove_all(text, '_');
  remove_all(text, ' ');
  remove_all(text, '-');
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '+')
      out += "plus";
    else
      out += c;
  }
  return out;
}

std::string resolve_region(std::string_view word) {
  std::string token = normalize_region_token(word);
  const auto& table = normalised_lookup();
  auto it = table.find(token);
  return it == table.end() ? token : std::string(it->second);
}

nlohmann::ordered_json region_mapping_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& entry : REGION_MAPPING) out[std::string(entry.alias)] = std::string(entry.token);
  return out;
}

SharedIndexList find_mapping(const NationalMappings& mappings, std::string_view token) {
  for (const auto& [key, list] : mappings)
    if (key == token) return list;
  return nullptr;
}

NationalMappings normalize_national_mappings(const nlohmann::ordered_json& raw) {
  if (!raw.is_object()) throw TypeError("national_mappings must be a mapping");
  NationalMappings result;
  for (const auto& [key, value] : raw.items()) {
    IndexList list = index_list_from(value, key);
    std::string token = resolve_region(key);
    // A linear search over the vector keeps the configuration's key order, which a hash map would
    // lose.
    auto found = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == token; });
    if (found == result.end()) {
      result.emplace_back(std::move(token), std::make_shared<const IndexList>(std::move(list)));
    } else {
      // Stored lists are const and may be shared, so a collision puts a new list in the slot and
      // leaves the old one untouched.
      found->second = std::make_shared<const IndexList>(sorted_union(*found->second, list));
    }
  }

  static const GroupRule rules[] = {
      {"eu", "eu", {"euplus", "eu"}},
      {"exussr", "exussr", {"exussr"}},
      {"asia", "asia", {"asia"}},
      {"africa", "africa", {"africa"}},
      {"oceania", "oceania", {"oceania"}},
      {"southamerica", "southamerica", {"southamerica"}},
      {"uk", "uk", {"uk"}},
  };
  for (const auto& rule : rules) {
    // A group the configuration supplies itself wins, even with an empty list, because
    // find_mapping then returns a non-null pointer.
    if (find_mapping(result, rule.group)) continue;
    IndexList merged;
    for (const auto& [key, list] : result) {
      // The key must run at least one character past the prefix. "euplus" passes this test for the
      // eu rule and is kept out by the excluded list instead.
      if (key.size() <= rule.prefix.size() || !key.starts_with(rule.prefix)) continue;
      if (std::find(rule.excluded.begin(), rule.excluded.end(), key) != rule.excluded.end()) continue;
      merged = sorted_union(merged, *list);
    }
    // Appending waits until the loop over result has ended, since growing the vector would
    // invalidate its iterators. A group with no indices gets no entry, so looking it up gives
    // null.
    if (!merged.empty())
      result.emplace_back(std::string(rule.group), std::make_shared<const IndexList>(std::move(merged)));
  }
  return result;
}

std::vector<std::string> available_regions(const NationalMappings& mappings) {
  std::vector<std::string> keys;
  keys.reserve(mappings.size() + 1);
  for (const auto& entry : mappings) keys.push_back(entry.first);
  // Sorted before the universal region is added, which keeps that one last.
  std::sort(keys.begin(), keys.end());
  keys.emplace_back(kUniversalRegion);
  return keys;
}

}  // namespace vantoria::recognition
