/*
 * Checks the translation of user-typed region words into API codes and from there into internal
 * region names. The alias table drives one test through every entry, a second fixes chosen words,
 * and the last compares the full refusal text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "recognition/region_names.hpp"
#include "recognition/region_tables.hpp"

using namespace vantoria;
using namespace vantoria::recognition;

namespace {

// Follows the second table by hand, so the expected internal name comes from the data. A code
// missing there yields "?", which makes the comparison fail visibly.
std::string internal_of(std::string_view code) {
  for (const auto& e : kApiToInternalRegion)
    if (e.alias == code) return std::string(e.token);
  return "?";
}

std::string refusal(const std::string& word) {
  return "Unsupported region '" + word +
         "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), "
         "or region (eu, na, kr, cn, jp, univ).";
}

}  // namespace

TEST(RegionNames, EveryAliasInEveryForm) {
  for (const auto& e : kAliasToApiRegion) {
    const std::string alias(e.alias);
    const std::string code(e.token);
    // Case, blanks around, and separators inside do not matter.
    const std::string upper = pycompat::upper(alias);
    // Puts two separators after the first character, so "de" becomes "d_-e"; a one-letter alias
    // has no inside and stays as it is.
    const std::string separated = alias.size() > 1 ? alias.substr(0, 1) + "_-" + alias.substr(1) : alias;
    for (const std::string& word : {alias, " " + upper + "\t", separated}) {
      EXPECT_EQ(normalize_region_alias(word), code) << word;
      EXPECT_EQ(to_api_region(word), code) << word;
      EXPECT_EQ(to_internal_region(word), internal_of(code)) << word;
    }
  }
}

TEST(RegionNames, DocumentedExamples) {
  struct Case {
    std::optional<std::string> word;
    const char* api;
    const char* internal;
  };
  // A missing word means "univ", whereas an empty string is refused by the next test. Several
  // places outside Europe, such as africa and australia, share the "eup" code.
  const Case cases[] = {
      {std::nullopt, "univ", "univ"},
      {" DE ", "eup", "euplus"},
      {"de", "eup", "euplus"},
      {"Germany", "eup", "euplus"},
      {"Korea_Republic", "kr", "korea"},
      {"USA", "na", "na"},
      {"us", "na", "na"},
      {"ussr", "eup", "euplus"},
      {"asia", "eup", "euplus"},
      {"africa", "eup", "euplus"},
      {"oceania", "eup", "euplus"},
      {"turkey", "eup", "euplus"},
      {"morocco", "eup", "euplus"},
      {"australia", "eup", "euplus"},
      {"uk", "eup", "euplus"},
      {"europeplus", "eup", "euplus"},
      {"China", "cn", "china"},
      {"JP", "jp", "japan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_api_region(c.word), c.api) << c.word.value_or("None");
    EXPECT_EQ(to_internal_region(c.word), c.internal) << c.word.value_or("None");
  }
}

TEST(RegionNames, RefusesUnknownWordsQuotingThemAsPassed) {
  // Some of these, such as "southamerica" and "Europe+", do resolve in the region model but have
  // no API code here.
  for (const std::string word : {"cz", "hk", "sa", "southamerica", "Europe+", "", "   ", " Atlantis_X "}) {
    // The list compiles only while all three functions have the same signature.
    for (auto* fn : {&normalize_region_alias, &to_api_region, &to_internal_region}) {
      try {
        (void)fn(word);
        ADD_FAILURE() << "accepted " << word;
      } catch (const ValueError& e) {
        // The message must quote the word untrimmed and in its own case, as with " Atlantis_X ".
        EXPECT_EQ(std::string(e.what()), refusal(word));
      }
    }
  }
}
