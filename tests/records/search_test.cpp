#include <gtest/gtest.h>

#include <cstdio>

#include "records/database.hpp"
#include "records/support.hpp"

using namespace vantoria;
using namespace vantoria::records;
using namespace vantoria::records::test_support;

namespace {

std::vector<std::int64_t> ids_of(const std::vector<ordered_json>& records) {
  std::vector<std::int64_t> ids;
  for (auto& r : records) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

// "2024-05-01T00:00:00" plus n seconds (n below one day).
std::string at_second(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-01T%02d:%02d:%02d", n / 3600, n / 60 % 60, n % 60);
  return buf;
}

class RecordsSearch : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "h.db";
  ANPRDatabase db{path};
  RawDb raw{path};
};

}  // namespace

TEST_F(RecordsSearch, StatisticsOfAnEmptyAndAFilledTable) {
  auto empty = db.get_statistics();
  EXPECT_EQ(
      empty.dump(),
      R"({"total_detections":0,"successful_detections":0,"failed_detections":0,"total_plates_found":0,"avg_processing_sec":0})");

  raw.insert_detection("2024-05-01T10:00:00", R"(["A", "B"])", "[90, 80]", 2, nullptr, 1, 0.1);
  raw.insert_detection("2024-05-01T10:00:01", "[]", "[]", 0, nullptr, 1, 0.2);  // no plate: failed
  raw.insert_detection("2024-05-01T10:00:02", R"(["C"])", "[70]", 1, nullptr, 0, 0.30005);
  auto stats = db.get_statistics();
  EXPECT_EQ(stats["total_detections"], 3);
  EXPECT_EQ(stats["successful_detections"], 1);
  EXPECT_EQ(stats["failed_detections"], 2);
  EXPECT_EQ(stats["total_plates_found"], 3);
  // Mean 0.20001666..., rounded to 4 places.
  EXPECT_EQ(stats["avg_processing_sec"].dump(), "0.2");
}

TEST_F(RecordsSearch, NoArgumentsGivesTheNewestHundred) {
  raw.exec("BEGIN");
  for (int i = 0; i < 105; ++i) raw.insert_detection(at_second(i).c_str(), R"(["AB1"])", "[90]", 1);
  raw.exec("COMMIT");
  auto page = db.search_plates();
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front()["id"], 105);
  EXPECT_EQ(page.back()["id"], 6);
  EXPECT_EQ(page.front()["plates"], ordered_json::parse(R"(["AB1"])"));
}

TEST_F(RecordsSearch, PlateQueryMatchesThePlateTextsWithWildcards) {
  const char* stored[] = {R"(["XAB12"])",
                          R"(["xab12"])",
                          R"(["AB1"])",
                          R"(["A_1"])",
                          R"(["50%OFF"])",
                          R"(["\u00c9TAT1"])",
                          R"(["K\u00d6LN"])",
                          R"(["M\u00dcNCHEN1", "QR"])",
                          "not json",
                          R"({"a": "AB1"})",
                          "[1]"};
  int second = 0;
  for (const char* plates : stored) raw.insert_detection(at_second(second++).c_str(), plates, "[90]", 1);
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  };
  Case cases[] = {
      {"ab", {3, 2, 1}},         // ASCII letters without regard to case
      {"A_1", {6, 4, 3, 2, 1}},  // the underscore stands for any one character
      {"50%F", {5}},             // the percent sign for any run of characters
      {"%", {8, 7, 6, 5, 4, 3, 2, 1}},
      {"\u00c9TAT", {6}},  // non-ASCII text is found as it reads
      {"\u00f6ln", {}},    // non-ASCII letters keep their case
      {"K\u00d6", {7}},
      {"u00dc", {}},     // never the stored escape text,
      {"[", {}},         // the list's brackets,
      {"\"", {}},        // quotes
      {"1\", \"Q", {}},  // or the text between two plates
      {"QR", {8}},
      {"1", {8, 6, 4, 3, 2, 1}},  // a number in the list is no plate text
      {"'; DROP TABLE detections; --", {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids_of(db.search_plates({.query = c.query})), c.ids) << c.query;
  }
  EXPECT_EQ(db.get_statistics()["total_detections"], 11);
}

TEST_F(RecordsSearch, ConfidenceFilterRunsBeforeThePageIsCut) {
  // 150 detections, newest first every third one confident; plus some without plates and
  // some whose confidences cannot be read.
  raw.exec("BEGIN");
  int second = 0;
  for (int i = 0; i < 150; ++i) {
    const char* conf = i % 3 == 0 ? "[40, 85.5]" : "[79.9]";
    raw.insert_detection(at_second(second++).c_str(), R"(["AB1", "CD2"])", conf, 2);
  }
  raw.insert_detection(at_second(second++).c_str(), "[]", "[95]", 0);
  raw.insert_detection(at_second(second++).c_str(), R"(["AB1"])", "not json", 1);
  raw.insert_detection(at_second(second++).c_str(), R"(["AB1"])", R"({"a": 99})", 1);
  raw.insert_detection(at_second(second++).c_str(), R"(["AB1"])", nullptr, 1);
  raw.exec("COMMIT");

  // Fifty matches exist: a page of 20 is always full until they run out.
  auto first = db.search_plates({.min_confidence = 80, .limit = 20});
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(db.search_plates({.min_confidence = 80, .limit = 20, .offset = 40}).size(), 10u);
  auto all = db.search_plates({.min_confidence = 80, .limit = -1});
  EXPECT_EQ(all.size(), 50u);
  for (auto& r : all) EXPECT_EQ(r["confidences"][1], 85.5);
  EXPECT_EQ(db.search_plates({.min_confidence = 85.5, .limit = -1}).size(), 50u);  // inclusive
  EXPECT_EQ(db.search_plates({.min_confidence = 85.6, .limit = -1}).size(), 0u);
  // Without a confidence filter every row comes back, plate-less ones included.
  EXPECT_EQ(db.search_plates({.limit = -1}).size(), 154u);
}

TEST_F(RecordsSearch, AttributeFiltersMatchTheAttributesOwnValue) {
  const char* mmc[] = {
      R"({"meta": {}, "per_plate": [{"mmc_make": "Ford", "mmc_color": "Dark Red"}]})",
      R"({"meta": {}, "per_plate": [{"mmc_make": "Redline", "mmc_color": "Blue"}]})",
      R"({"meta": {}, "per_plate": [{"mmc_color": "white"}, {"mmc_color": "RED", "mmc_make_conf": 0.9}]})",
      R"({"meta": {}, "per_plate": [{"mmc_make": "Citro\u00ebn", "mmc_plate_nation": "FR", "mmc_vehicle_side": "rear"}]})",
      R"({"meta": {}, "per_plate": [{"mmc_make_conf": 0.5, "mmc_model": "make"}]})",
      nullptr,
      "not json",
  };
  int second = 0;
  for (const char* m : mmc) raw.insert_detection(at_second(second++).c_str(), R"(["AB1"])", "[90]", 1, m);
  struct Case {
    SearchQuery q;
    std::vector<std::int64_t> ids;
  };
  Case cases[] = {
      {{.mmc_color = "red"}, {3, 1}},  // not the blue car of the Redline make
      {{.mmc_make = "red"}, {2}},
      {{.mmc_make = "make"}, {}},  // neither a key name nor another key's value
      {{.mmc_make = "citro\u00ebn"}, {4}},
      {{.mmc_nation = "fr", .mmc_side = "REAR"}, {4}},
      {{.mmc_nation = "fr", .mmc_side = "front"}, {}},
      {{.mmc_color = "%"}, {3, 2, 1}},  // wildcards: any colour at all,
      {{.mmc_color = "r_d"}, {3, 1}},   // any one character
      {{.query = "ab1", .mmc_color = "e"}, {3, 2, 1}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids_of(db.search_plates(c.q)), c.ids) << c.q.mmc_make << "|" << c.q.mmc_color << "|" << c.q.mmc_nation;
  }
}

TEST_F(RecordsSearch, FiltersCombineWithDatesAndPaging) {
  raw.exec("BEGIN");
  for (int i = 0; i < 30; ++i) {
    raw.insert_detection(at_second(i * 600).c_str(), i % 2 ? R"(["XY99"])" : R"(["AB12"])",
                         i % 4 == 0 ? "[95]" : "[50]", 1);
  }
  raw.exec("COMMIT");
  // AB12 at even i, confident at i % 4 == 0: i = 0, 4, ..., 28 (ids 1, 5, ..., 29).
  auto page = db.search_plates({.query = "AB",
                                .date_from = at_second(4 * 600),
                                .date_to = at_second(24 * 600),
                                .min_confidence = 90,
                                .limit = 3,
                                .offset = 1});
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{21, 17, 13}));
}

TEST_F(RecordsSearch, HourlyBucketsCountDetectionsInTheWindow) {
  EXPECT_TRUE(db.get_hourly_stats().empty());
  // Later than now still counts; a detection before the window does not.
  raw.insert_detection("2999-01-01T10:15:00", R"(["A"])", "[90]", 1);
  raw.insert_detection("2999-01-01T10:45:00.5", R"(["B", "C"])", "[90, 80]", 2);
  raw.insert_detection("2999-01-01T12:05:00", "[]", "[]", 0);
  raw.insert_detection("2000-01-01T10:00:00", R"(["D"])", "[90]", 1);
  EXPECT_EQ(
      ordered_json(db.get_hourly_stats(24)).dump(),
      R"([{"hour":"2999-01-01T10:00:00","count":2,"plates":3},{"hour":"2999-01-01T12:00:00","count":1,"plates":0}])");

  // A detection stored now falls inside a one-hour window, and the window reaches far back.
  db.add_detection({.plates = ordered_json::array({"E"})});
  EXPECT_EQ(db.get_hourly_stats(1).size(), 3u);
  EXPECT_EQ(db.get_hourly_stats(24 * 366 * 30).size(), 4u);
  EXPECT_THROW(db.get_hourly_stats(24LL * 366 * 20000), OverflowError);
}

TEST_F(RecordsSearch, TopPlatesCountNewestFirstAndBreakTiesByFirstSight) {
  EXPECT_TRUE(db.get_top_plates().empty());
  raw.insert_detection("2024-05-01T10:00:00", R"(["A", "B"])", "[90, 90]", 2);
  raw.insert_detection("2024-05-01T10:00:01", R"(["A", "C"])", "[90, 90]", 2);
  raw.insert_detection("2024-05-01T10:00:02", R"(["B"])", "[90]", 1);
  raw.insert_detection("2024-05-01T10:00:03", "[oops", "[90]", 1);     // skipped
  raw.insert_detection("2024-05-01T10:00:04", R"(["b"])", "[90]", 0);  // no plates counted
  raw.insert_detection("2024-05-01T10:00:05", R"(["c"])", "[90]", 1);  // case matters
  struct Case {
    std::int64_t limit;
    const char* top;
  };
  Case cases[] = {
      {5, R"([{"plate":"B","count":2},{"plate":"A","count":2},{"plate":"c","count":1},{"plate":"C","count":1}])"},
      {2, R"([{"plate":"B","count":2},{"plate":"A","count":2}])"},
      {0, "[]"},
      {-1, R"([{"plate":"B","count":2},{"plate":"A","count":2},{"plate":"c","count":1}])"},
      {-9, "[]"},
  };
  for (auto& c : cases) EXPECT_EQ(ordered_json(db.get_top_plates(c.limit)).dump(), c.top) << c.limit;
}

TEST_F(RecordsSearch, TopPlatesLookAtTheNewest500DetectionsWithPlates) {
  raw.exec("BEGIN");
  raw.insert_detection("2024-05-01T00:00:00", R"(["OLD"])", "[90]", 1);
  for (int i = 1; i <= 500; ++i) raw.insert_detection(at_second(i).c_str(), R"(["NEW"])", "[90]", 1);
  raw.exec("COMMIT");
  EXPECT_EQ(ordered_json(db.get_top_plates()).dump(), R"([{"plate":"NEW","count":500}])");
}
