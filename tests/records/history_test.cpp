/*
 * Checks what the store writes into its detection rows and what it hands back. A shared fixture
 * opens one new database per test, both through the store and through a raw connection, which is
 * used to plant rows with known times and to read stored texts untouched. The tests cover JSON
 * text in Python's format, paging and date bounds, deletes and updates of rows that may be
 * missing, clean-up, and the search for ids whose rows are gone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "records/database.hpp"
#include "records/support.hpp"

using namespace vantoria;
using namespace vantoria::records;
using namespace vantoria::records::test_support;

namespace {

// Builds the array item by item, because the library's brace syntax turns a list of [string,
// value] pairs into an object. An empty argument gives an empty array, not null.
ordered_json list(std::initializer_list<ordered_json> items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<ordered_json>& records) {
  std::vector<std::int64_t> ids;
  for (auto& r : records) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

// Member order matters: path needs dir, and db creates the file before raw opens it. Destruction
// runs the other way, so both are closed before the folder is removed.
class RecordsHistory : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "h.db";
  ANPRDatabase db{path};
  RawDb raw{path};

  // Five detections at known times, ids 1..5 in time order.
  void seed_times() {
    for (const char* ts : {"2024-04-30T23:59:59", "2024-05-01T00:00:00", "2024-05-01T10:15:00.5", "2024-05-02T08:00:00",
                           "2024-05-03T12:00:00"}) {
      // Goes in through the raw connection, so the timestamps are the ones chosen here and not the
      // time of the run.
      raw.insert_detection(ts, R"(["AB1"])", "[90]", 1);
    }
  }
};

}  // namespace

TEST_F(RecordsHistory, StoredTextsAreThoseOfPythonsJsonDumps) {
  struct Case {
    NewDetection in;
    const char* plates;
    const char* confidences;
    const char* bboxes;
    const char* detection_confidences;  // "NULL" for null
    const char* num_plates;
    const char* success;
  };
  // num_plates is the length of the plate list: 2, 0 and 1. An empty list is stored as "[]" in the
  // other columns, but empty detection confidences become NULL, the same as when none are given.
  Case cases[] = {
      // Non-ASCII as lower-case \u escapes, beyond the BMP as a surrogate pair.
      {{.plates = list({"AB\u00c9", "\u00e9\U0001F697"}),
        .confidences = list({95.0, 87}),
        .bboxes = list({list({1, 2, 3, 4})}),
        .detection_confidences = list({0.5})},
       R"(["AB\u00c9", "\u00e9\ud83d\ude97"])",
       "[95.0, 87]",
       "[[1, 2, 3, 4]]",
       "[0.5]",
       "2",
       "1"},
      // An empty plate list and no detection confidences; lists of different lengths stay.
      {{.plates = list({}), .confidences = list({1e-05, 12.0}), .success = false},
       "[]",
       "[1e-05, 12.0]",
       "[]",
       "NULL",
       "0",
       "0"},
      {{.plates = list({"A\"B\\"}), .detection_confidences = list({})}, R"(["A\"B\\"])", "[]", "[]", "NULL", "1", "1"},
  };
  for (auto& c : cases) {
    auto id = db.add_detection(c.in);
    auto row = raw.rows(
        "SELECT plates, confidences, bboxes, detection_confidences, num_plates, "
        "success FROM detections WHERE id = " +
        std::to_string(id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{c.plates, c.confidences, c.bboxes, c.detection_confidences,
                                                c.num_plates, c.success}));
  }
  // And they read back as the lists that went in, integers and floats apart.
  auto first = *db.get_detection(1);
  EXPECT_EQ(first["plates"], list({"AB\u00c9", "\u00e9\U0001F697"}));
  // 95.0 and 87 keep their types only because the stored text keeps the ".0".
  EXPECT_TRUE(first["confidences"][0].is_number_float());
  EXPECT_TRUE(first["confidences"][1].is_number_integer());
}

TEST_F(RecordsHistory, StoredTextsMatchPythonItself) {
  // The variable selects another interpreter; without one at the path the test is skipped, not
  // failed.
  const char* python = std::getenv("VT_TEST_PYTHON");
  if (!python) python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no Python at " << python;
  std::vector<ordered_json> lists = {
      list({"\u00c4\u00d6\u00dc\u00df", "\u03a9-7", "\U0001F697\U0001F6A8", "TAB\tX", "A/B", "\x01"}),
      list({0.1, 1e16, 1e-07, 123456789.123, 95.0, 100, -0.0, 2.5e-320}),
      list({list({0.5, 1}), list({}), ordered_json::object({{"k\u00e9y", nullptr}, {"b", true}})}),
  };
  // Python reads each value from a neutral text and writes it back with its own json.dumps.
  auto input = dir / "values.jsonl";
  {
    std::ofstream out(input);
    // dump() without an indent escapes line breaks and adds none, so each value is exactly one
    // line for the script to read.
    for (auto& v : lists) out << v.dump() << "\n";
  }
  // UTF-8 mode makes Python read the file the same way under any locale. The "\n" reaches the
  // script as a real line break, which it needs because a for statement cannot follow an import
  // after a semicolon.
  std::string command = std::string(python) +
                        " -X utf8 -c 'import json,sys\nfor l in sys.stdin: print(json.dumps(json.loads(l)))'"
                        " < '" +
                        input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  // A longer line would arrive in two pieces and fail the size check below.
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    expected.push_back(text);
  }
  // A non-zero status means that the script failed, which would leave the expected texts
  // incomplete.
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(expected.size(), lists.size());
  auto id = db.add_detection({.plates = lists[0], .confidences = lists[1], .bboxes = lists[2]});
  auto row = raw.rows("SELECT plates, confidences, bboxes FROM detections WHERE id = " + std::to_string(id));
  EXPECT_EQ(row.at(0), expected);
}

TEST_F(RecordsHistory, RecordKeysAndValues) {
  auto id = db.add_detection({.plates = list({"AB1"}),
                              .confidences = list({90}),
                              .bboxes = list({list({10, 20, 110, 60})}),
                              .processing_time = 0.25,
                              .detector_time = 0.125,
                              .ocr_time = 0.0625,
                              .image_path = "det_1.jpg"});
  auto r = *db.get_detection(id);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The keys follow the column order of a new table, so a column moved in the schema changes the
  // record too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                                            "processing_time", "detector_time", "ocr_time", "image_path",
                                            "thumbnail_path", "success", "mmc_data", "detection_confidences"}));
  EXPECT_EQ(r["num_plates"], 1);
  EXPECT_EQ(r["processing_time"], 0.25);
  EXPECT_EQ(r["image_path"], "det_1.jpg");
  EXPECT_TRUE(r["thumbnail_path"].is_null());
  EXPECT_TRUE(r["mmc_data"].is_null());
  EXPECT_EQ(r["success"], 1);
}

TEST_F(RecordsHistory, PlatesWithoutALengthAreRefusedBeforeAnyWrite) {
  // A number and null have no length from which num_plates could be taken; the count of 0 shows
  // that no partial row was left behind.
  EXPECT_THROW(db.add_detection({.plates = 5}), TypeError);
  EXPECT_THROW(db.add_detection({.plates = nullptr}), TypeError);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM detections"), "0");
}

TEST_F(RecordsHistory, PagesAndBounds) {
  seed_times();
  struct Case {
    HistoryQuery q;
    std::vector<std::int64_t> ids;
  };
  // Times are compared as text. "2024-05-01" is a prefix of "2024-05-01T00:00:00" and so sorts
  // before it, which lets midnight in from below and keeps it out from above. With limit -1 and
  // offset 3, ids 5, 4 and 3 are skipped and 2, 1 remain; a negative offset acts as 0.
  Case cases[] = {
      {{}, {5, 4, 3, 2, 1}},
      {{.limit = 2}, {5, 4}},
      {{.limit = 2, .offset = 2}, {3, 2}},
      {{.limit = 0}, {}},
      {{.limit = -1, .offset = 3}, {2, 1}},  // a negative limit means no limit
      {{.offset = 9}, {}},
      {{.offset = -4}, {5, 4, 3, 2, 1}},
      // A bare date as the lower bound takes in the whole day, as the upper bound none of it.
      {{.date_from = "2024-05-01"}, {5, 4, 3, 2}},
      {{.date_to = "2024-05-01"}, {1}},
      {{.date_from = "2024-05-01", .date_to = "2024-05-01T23:59:59.999999"}, {3, 2}},
      // Bounds equal to a stored time include it; empty bounds are no bounds.
      {{.date_from = "2024-05-01T10:15:00.5", .date_to = "2024-05-02T08:00:00"}, {4, 3}},
      {{.date_from = "", .date_to = ""}, {5, 4, 3, 2, 1}},
      {{.date_from = "2024-05-03", .date_to = "2024-05-01"}, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids_of(db.get_history(c.q)), c.ids)
        << c.q.limit << " " << c.q.offset << " " << c.q.date_from.value_or("-") << " " << c.q.date_to.value_or("-");
  }
}

TEST_F(RecordsHistory, DeletesCountOnlyRowsThatExisted) {
  seed_times();
  db.add_alert("AB1", "Van", 2, 90);
  EXPECT_FALSE(db.get_detection(42).has_value());
  EXPECT_FALSE(db.delete_detection(42));
  EXPECT_TRUE(db.delete_detection(2));
  EXPECT_FALSE(db.delete_detection(2));
  EXPECT_EQ(db.delete_detections({1, 1, 3, 42}), 2);  // a repeated id counts once
  EXPECT_EQ(ids_of(db.get_history()), (std::vector<std::int64_t>{5, 4}));
  // Alerts outlive their detection.
  ASSERT_EQ(db.get_alerts().size(), 1u);
  // The alert still names the deleted row. The schema declares a foreign key, but SQLite enforces
  // it only when a connection asks for that, and enforcement would have refused this delete.
  EXPECT_EQ(db.get_alerts()[0]["detection_id"], 2);
}

TEST_F(RecordsHistory, EmptyIdListTouchesNoFile) {
  // Opening the path for writing would create the file again, so its absence at the end shows that
  // the empty lists returned early.
  std::filesystem::remove(path);
  EXPECT_EQ(db.delete_detections({}), 0);
  EXPECT_TRUE(db.check_watchlist({}).empty());
  EXPECT_TRUE(db.get_alerts_for_detections({}).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecordsHistory, UpdatesOverwriteAndTolerateMissingRows) {
  auto id = db.add_detection({.plates = list({"AB1"})});
  db.update_image_paths(id, "full.jpg", "thumb.jpg");
  auto mmc = ordered_json::parse(
      R"({"meta": {"mmc_backend": "local"}, "per_plate": [{"mmc_make": "Citro\u00ebn", "mmc_make_conf": 0.9}]})");
  db.update_mmc_data(id, mmc);
  auto r = *db.get_detection(id);
  EXPECT_EQ(r["image_path"], "full.jpg");
  EXPECT_EQ(r["thumbnail_path"], "thumb.jpg");
  EXPECT_EQ(r["mmc_data"].dump(), mmc.dump());  // keys in their own order
  EXPECT_EQ(raw.value("SELECT mmc_data FROM detections"),
            R"({"meta": {"mmc_backend": "local"}, "per_plate": [{"mmc_make": "Citro\u00ebn", "mmc_make_conf": 0.9}]})");

  db.update_image_paths(id, std::nullopt, std::nullopt);
  db.update_mmc_data(id, nullptr);
  // Absent paths become SQL NULL, but a null mmc value is stored as the JSON text null.
  EXPECT_EQ(raw.rows("SELECT image_path, thumbnail_path, mmc_data FROM detections"), (Rows{{"NULL", "NULL", "null"}}));

  // An unknown id is neither an error nor a reason to insert a row.
  db.update_image_paths(99, "x", "y");
  db.update_mmc_data(99, mmc);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM detections"), "1");
}

TEST_F(RecordsHistory, CleanupKeepsTheNewest) {
  seed_times();
  // A number above the row count deletes nothing, and neither does a negative one; 2 leaves ids 5
  // and 4, and 0 empties the table.
  db.cleanup_old(10);
  EXPECT_EQ(db.get_history().size(), 5u);
  db.cleanup_old(-1);
  EXPECT_EQ(db.get_history().size(), 5u);
  db.cleanup_old(2);
  EXPECT_EQ(ids_of(db.get_history()), (std::vector<std::int64_t>{5, 4}));
  db.cleanup_old(0);
  EXPECT_TRUE(db.get_history().empty());
}

TEST_F(RecordsHistory, VanishedDetectionsAreThoseHandedOutAndGone) {
  // None handed out yet: only the next id could have files of a write stopped half-way.
  EXPECT_EQ(db.vanished_detections({0, 1, 2}), (std::vector<std::int64_t>{1}));
  seed_times();
  // The highest id handed out stays 5, so 1 and 3 still have rows, 2 and 4 are gone, and 6 would
  // come next.
  db.delete_detections({2, 4});
  // 6 is the next id; 7 and beyond were never handed out (files of another history).
  EXPECT_EQ(db.vanished_detections({1, 2, 3, 4, 6, 7, 900, -1}), (std::vector<std::int64_t>{2, 4, 6}));
}
