/*
 * Checks how a JSON reply is split into plate records and usage figures, how the figures are
 * written back into JSON, and how plate queries become JSON items. Replies are parsed from
 * literals and passed through read_reply; the usage is then compared as dumped text, so key order
 * and number form count as well as values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "enrichment/reply.hpp"

namespace vantoria::enrichment {
namespace {

// Starts from an empty object, so the text shows just what write_to adds and in which order.
std::string usage_text(const EnrichmentUsage& usage) {
  ordered_json out = ordered_json::object();
  usage.write_to(out);
  return json::dumps(out);
}

TEST(EnrichmentReply, UsageKeysInTheirOwnOrderAndOnlyATrueErrorNote) {
  struct Case {
    const char* reply;
    std::size_t plates;
    const char* usage;
  };
  // Keys that are not usage figures, such as mmc_backend and note, are dropped. The third case
  // gives its keys in another order than the reply did. An mmc_error of empty text or 0 is left
  // out, while a null in another figure is kept.
  const std::vector<Case> cases = {
      {R"({})", 0, R"({})"},
      {R"({"results": [{"mmc_make": "A"}], "mmc_backend": "local", "_client_sec": 0.1})", 1, R"({})"},
      {R"({"mmc_error": "x", "mmc_request_id": 1, "note": 2, "mmc_model_sec": 2})", 0,
       R"({"mmc_model_sec": 2, "mmc_request_id": 1, "mmc_error": "x"})"},
      {R"({"mmc_error": "", "mmc_calls_today": null})", 0, R"({"mmc_calls_today": null})"},
      {R"({"mmc_error": 0, "mmc_daily_limit": 9})", 0, R"({"mmc_daily_limit": 9})"},
      {R"({"mmc_error": {"code": 7}})", 0, R"({"mmc_error": {"code": 7}})"},
  };
  for (const auto& c : cases) {
    const EnrichmentReply reply = read_reply(ordered_json::parse(c.reply));
    EXPECT_EQ(reply.plates.size(), c.plates) << c.reply;
    EXPECT_EQ(usage_text(reply.usage), c.usage) << c.reply;
    EXPECT_FALSE(reply.malformed) << c.reply;
  }
}

TEST(EnrichmentReply, MalformedRepliesAndRecords) {
  EXPECT_THROW(read_reply(ordered_json::array()), AttributeError);
  EXPECT_THROW(read_reply(ordered_json::parse(R"({"results": {"mmc_make": "A"}})")), TypeError);
  const EnrichmentReply reply = read_reply(
      ordered_json::parse(R"({"results": [{"mmc_make": "A"}, "B", {"mmc_make": "C"}], "mmc_request_id": 1})"));
  // The records before the malformed one are kept; the error waits for a plate that reaches it.
  ASSERT_EQ(reply.plates.size(), 1u);
  EXPECT_EQ(reply.plates[0].fields["mmc_make"], "A");
  ASSERT_TRUE(reply.malformed);
  EXPECT_THROW(std::rethrow_exception(reply.malformed), AttributeError);
  // The figures are read although the plate list broke off at its second record.
  EXPECT_EQ(usage_text(reply.usage), R"({"mmc_request_id": 1})");
}

TEST(EnrichmentReply, FiguresWrittenIntoARecordKeepItsKeysInPlace) {
  EnrichmentUsage usage;
  usage.model_sec = 0.25;
  usage.error = "quota";
  ordered_json into = ordered_json::parse(R"({"mmc_error": "old", "results": []})");
  usage.write_to(into);
  // mmc_error is replaced where it stood, in first place, while the new mmc_model_sec goes to the
  // end.
  EXPECT_EQ(json::dumps(into), R"({"mmc_error": "quota", "results": [], "mmc_model_sec": 0.25})");
}

TEST(PlateQuery, ItemsCarryTextAndFractionsAndAHostTextAsItsOwnValue) {
  const json::ForeignValue host{3, false, std::nullopt, std::nullopt, "NoneType"};
  const std::vector<PlateQuery> plates = {{"AB1", {0.5, 0.5, 0.6, 0.55}}, {host, {0.0, 0.0, 1.0, 1.0}}};
  const ordered_json items = to_json(plates);
  EXPECT_EQ(json::dumps(items[0]), R"({"ocr": "AB1", "ltrb": [0.5, 0.5, 0.6, 0.55]})");
  // The host's value travels as a handle, so the same 3 must come back out of the item.
  EXPECT_EQ(json::as_foreign(items[1]["ocr"])->handle, 3u);
  EXPECT_EQ(items[1]["ltrb"], ordered_json::parse("[0.0, 0.0, 1.0, 1.0]"));
}

}  // namespace
}  // namespace vantoria::enrichment
