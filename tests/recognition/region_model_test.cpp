/*
 * Checks how region words are reduced to tokens, how lists of indexes per nation are rekeyed and
 * grouped, and what the static tables hold. The first test walks the tables and pins counts, order
 * and cross-references; the later ones run case lists through the lookup functions. National
 * mappings start as literal JSON, go through normalize_national_mappings, and are then either
 * flattened for comparison or handed on to available_regions. Expected values fix order as well as
 * content, so a reordered table or grouping rule fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "recognition/region_model.hpp"
#include "recognition/region_tables.hpp"

using namespace vantoria;
using namespace vantoria::recognition;
using nlohmann::ordered_json;

namespace {

// Copies each list out from behind its pointer, since comparing the mappings directly would not
// compare list contents this way. The vector keeps iteration order, so a test also fails when keys
// come out in another order.
std::vector<std::pair<std::string, IndexList>> plain(const NationalMappings& m) {
  std::vector<std::pair<std::string, IndexList>> out;
  for (const auto& [key, list] : m) out.emplace_back(key, *list);
  return out;
}

}  // namespace

TEST(RegionTables, CountsOrderAndCrossCheck) {
  std::set<std::string_view> aliases, tokens;
  for (const auto& e : REGION_MAPPING) {
    EXPECT_TRUE(aliases.insert(e.alias).second) << "duplicate alias " << e.alias;
    tokens.insert(e.token);
  }
  EXPECT_EQ(std::size(REGION_MAPPING), 215u);
  EXPECT_EQ(tokens.size(), 95u);

  const std::set<std::string_view> groups{"euplus",       "eu", "asia",  "africa", "oceania", "exussr",
                                          "southamerica", "na", "korea", "china",  "japan",   "univ"};
  for (const auto& g : groups) EXPECT_TRUE(tokens.count(g)) << g;
  // A token that is no group must be one of these prefixes plus exactly two characters: "eude" is
  // "eu" + "de", "northamericaus" is "northamerica" + "us".
  const std::vector<std::string_view> prefixes{"eu", "exussr",       "asia",         "africa", "oceania",
                                               "uk", "northamerica", "southamerica", "china"};
  for (const auto& t : tokens) {
    if (groups.count(t)) continue;
    const bool national = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](auto p) { return t.starts_with(p) && t.size() == p.size() + 2; });
    EXPECT_TRUE(national) << t;
  }

  // Stored order: the group block, then the national blocks; spot checks at the seams.
  EXPECT_EQ(REGION_MAPPING[0].alias, "eup");
  // Indexes 0 to 37 are the group block and 38 starts the national ones, so an entry added to
  // either block shifts these positions and the counts above.
  EXPECT_EQ(REGION_MAPPING[12].alias, "sa_group");
  EXPECT_EQ(REGION_MAPPING[37].alias, "world");
  EXPECT_EQ(REGION_MAPPING[38].alias, "ad");
  EXPECT_EQ(REGION_MAPPING[214].alias, "hongkong");
  EXPECT_EQ(REGION_MAPPING[214].token, "chinahk");

  std::set<std::string_view> api_aliases;
  for (const auto& e : kAliasToApiRegion) {
    EXPECT_TRUE(api_aliases.insert(e.alias).second) << "duplicate alias " << e.alias;
    EXPECT_TRUE(aliases.count(e.alias)) << e.alias << " is not a key of REGION_MAPPING";
  }
  EXPECT_EQ(api_aliases.size(), 146u);
  std::vector<std::string_view> codes;
  for (const auto& e : kApiToInternalRegion) codes.push_back(e.alias);
  // A vector, unlike the sets above, also pins the order of the six codes.
  EXPECT_EQ(codes, (std::vector<std::string_view>{"kr", "eup", "na", "cn", "jp", "univ"}));
}

// Blanks at both ends go, including the ideographic space U+3000, while a tab inside a word stays.
// Spaces, hyphens and underscores inside are dropped, "+" becomes "plus", and lower-casing reaches
// beyond ASCII.
TEST(RegionModel, NormalisesTokens) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" Europe+ ", "europeplus"}, {"EU-DE", "eude"}, {"Latin America", "latinamerica"},
      {"sa_group", "sagroup"},     {"a\tb", "a\tb"},  {"\t\nDE\u3000", "de"},
      {"ÄLAND", "äland"},          {"", ""},          {"++", "plusplus"},
  };
  for (const auto& [word, token] : cases) EXPECT_EQ(normalize_region_token(word), token) << word;
}

// "sa" alone is a country, while "sa_group" in any spelling is the continent. A word without an
// entry comes back normalised instead of raising an error, as "Atlantis" does.
TEST(RegionModel, ResolvesWords) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases{
      {"germany", "eude"},       {"Germany", "eude"},           {"DE", "eude"},
      {"de", "eude"},            {"deutschland", "eude"},       {"EU-DE", "eude"},
      {"eu_de", "eude"},         {"sa", "asiasa"},              {"southamerica", "southamerica"},
      {"latinamerica", "southamerica"}, {"sa_group", "southamerica"}, {"sa group", "southamerica"},
      {"sa-group", "southamerica"},     {"Europe+", "euplus"},        {"europeplus", "euplus"},
      {"uk", "ukuk"},            {"gb", "ukuk"},                {"all", "univ"},
      {"global", "univ"},        {"world", "univ"},             {"universal", "univ"},
      {"ma", "africama"},        {"USA", "northamericaus"},     {"", ""},
      {"Atlantis", "atlantis"},
  };
  // clang-format on
  for (const auto& [word, token] : cases) EXPECT_EQ(resolve_region(word), token) << word;
}

// Keys keep their stored spelling, underscore included; the size shows that no two entries fell
// together.
TEST(RegionModel, MappingJsonKeepsStoredKeys) {
  const auto j = region_mapping_json();
  ASSERT_EQ(j.size(), 215u);
  EXPECT_EQ(j.begin().key(), "eup");
  EXPECT_EQ(j["sa_group"], "southamerica");
}

TEST(RegionModel, RekeysAndDerivesGroups) {
  struct Case {
    const char* name;
    const char* raw;
    std::vector<std::pair<std::string, IndexList>> expected;
  };
  // In the first case "de" resolves to "eude" and meets the key already there: [9, 4, 4] and [5,
  // 4] become 4, 5, 9. Without a collision the list keeps its order and repeats, and only the
  // derived group is sorted and freed of duplicates. Derived groups follow the input's own keys,
  // in a fixed order that does not depend on the input, and a group given in the input is not
  // replaced.
  const std::vector<Case> cases{
      {"collision merges sorted without duplicates",
       R"({"de": [9, 4, 4], "eude": [5, 4]})",
       {{"eude", {4, 5, 9}}, {"eu", {4, 5, 9}}}},
      {"a single list is kept as given", R"({"de": [9, 4, 4]})", {{"eude", {9, 4, 4}}, {"eu", {4, 9}}}},
      {"eu derived without euplus",
       R"({"eude": [5], "eufr": [6, 4], "euplus": [7]})",
       {{"eude", {5}}, {"eufr", {6, 4}}, {"euplus", {7}}, {"eu", {4, 5, 6}}}},
      {"own eu kept", R"({"eu": [1], "eude": [5]})", {{"eu", {1}}, {"eude", {5}}}},
      {"uk derived", R"({"gb": [3], "gg": [8, 2]})", {{"ukuk", {3}}, {"ukgg", {8, 2}}, {"uk", {2, 3, 8}}}},
      {"groups in rule order",
       R"({"ar": [1], "ru": [2], "au": [3], "eg": [4], "tr": [5]})",
       {{"southamericaar", {1}},
        {"exussrru", {2}},
        {"oceaniaau", {3}},
        {"africaeg", {4}},
        {"asiatr", {5}},
        {"exussr", {2}},
        {"asia", {5}},
        {"africa", {4}},
        {"oceania", {3}},
        {"southamerica", {1}}}},
      {"empty lists derive nothing", R"({"de": []})", {{"eude", {}}}},
      {"normalised keys", R"({"sa group": [3], " Korea ": [1]})", {{"southamerica", {3}}, {"korea", {1}}}},
      {"empty object", R"({})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(normalize_national_mappings(ordered_json::parse(c.raw))), c.expected) << c.name;
}

// "uk" appears because the grouping step derived it. The closing "univ" is added even when the
// mapping has that key, hence the doubled entry in the last case.
TEST(RegionModel, AvailableRegionsSortedWithUnivLast) {
  EXPECT_EQ(available_regions(normalize_national_mappings(ordered_json::parse(R"({"gb": [3], "gg": [8]})"))),
            (std::vector<std::string>{"uk", "ukgg", "ukuk", "univ"}));
  EXPECT_EQ(available_regions(normalize_national_mappings(ordered_json::parse("{}"))),
            std::vector<std::string>{"univ"});
  EXPECT_EQ(available_regions(normalize_national_mappings(ordered_json::parse(R"({"univ": [1]})"))),
            (std::vector<std::string>{"univ", "univ"}));
}

TEST(RegionModel, RefusesValuesThatAreNotIndexLists) {
  // Covers a wrong value under a key, a wrong element inside a list, and a top level that is not
  // an object. Booleans and fractions do not pass as indexes.
  for (const char* raw : {R"({"de": 5})", R"({"de": true})", R"({"de": null})", R"({"de": ["a"]})", R"({"de": [1.5]})",
                          R"({"de": {"a": 1}})", R"([[1]])", R"("de")"}) {
    EXPECT_THROW(normalize_national_mappings(ordered_json::parse(raw)), TypeError) << raw;
  }
}
