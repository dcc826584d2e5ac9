/*
 * Checks how the record store keeps watchlist entries, matches plates against them, and stores,
 * counts and groups alerts. The tests run on a new database file that is open twice: through the
 * store under test and through a plain SQL connection, which seeds rows or reads back what the
 * store wrote. Ids in the new file count up from 1, and several expected strings rely on that.
 */
#include <gtest/gtest.h>

#include "records/database.hpp"
#include "records/support.hpp"

using namespace vantoria;
using namespace vantoria::records;
using namespace vantoria::records::test_support;

namespace {

// Members are built in the order they are declared: the store opens the file before the raw
// connection does, so its tables are there when a test starts with raw SQL. Destruction runs the
// other way round, closing both connections before the directory object goes.
class RecordsWatchlist : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "h.db";
  ANPRDatabase db{path};
  RawDb raw{path};
};

// "detected>watched#id" per hit, in order.
std::vector<std::string> hits_of(const std::vector<ordered_json>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) {
    out.push_back(h["detected_plate"].get<std::string>() + ">" + h["watchlist_plate"].get<std::string>() + "#" +
                  std::to_string(h["watchlist_id"].get<std::int64_t>()));
  }
  return out;
}

}  // namespace

TEST_F(RecordsWatchlist, EntriesAreStoredUpperCasedAndTrimmed) {
  auto id = db.add_watchlist("  ab 12-3 ", " Work van ");
  db.add_watchlist("stra\u00dfe");
  auto entries = db.get_watchlist();
  ASSERT_EQ(entries.size(), 2u);
  // The order of the list is left open here, so the entry is found by its id.
  const auto& first = entries[1]["id"] == id ? entries[1] : entries[0];
  // Spaces go at the ends only; the inner space and the hyphen stay in the stored text.
  EXPECT_EQ(first["plate"], "AB 12-3");
  EXPECT_EQ(first["label"], "Work van");
  EXPECT_EQ(first["note"], "");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "plate", "label", "note", "created_at"}));
  const auto& second = entries[1]["id"] == id ? entries[0] : entries[1];
  EXPECT_EQ(second["plate"], "STRASSE");  // full Unicode upper-casing
  EXPECT_EQ(second["label"], "");

  // Matching ignores case, spaces and hyphens: both texts come down to AB123. The hit still shows
  // each text in its own spelling.
  auto hits = db.check_watchlist({"ab1 23"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dump(),
            R"({"detected_plate":"ab1 23","watchlist_plate":"AB 12-3","label":"Work van","watchlist_id":1})");
}

TEST_F(RecordsWatchlist, MatchingInBothDirectionsInInputThenEntryOrder) {
  db.add_watchlist("AB123");  // id 1
  db.add_watchlist("B12");    // id 2
  db.add_watchlist("-");      // id 3: normalises to nothing, so it matches nothing
  db.add_watchlist("XY\t9");  // id 4: a tab is kept
  struct Case {
    std::vector<std::string> plates;
    std::vector<std::string> hits;
  };
  // A hit needs one text to contain the other, whichever is longer: AB1234 contains AB123 and B12,
  // while B12 lies inside AB123 and equals entry 2. A reading given twice is reported twice. Since
  // the tab is not dropped as spaces and hyphens are, XY9 misses entry 4.
  Case cases[] = {
      {{"AB1234", "B12"}, {"AB1234>AB123#1", "AB1234>B12#2", "B12>AB123#1", "B12>B12#2"}},
      {{"b-12", "b-12"}, {"b-12>AB123#1", "b-12>B12#2", "b-12>AB123#1", "b-12>B12#2"}},
      {{"", " - ", "--"}, {}},  // blank readings raise no alerts
      {{"XY9"}, {}},
      {{"xy\t9"}, {"xy\t9>XY\t9#4"}},
      {{"ZZ"}, {}},
  };
  for (auto& c : cases) {
    // The failure message uses front(), so a new case needs at least one plate.
    EXPECT_EQ(hits_of(db.check_watchlist(c.plates)), c.hits) << c.plates.front();
  }

  // A plate watched twice gives two hits.
  auto again = db.add_watchlist("ab123");
  EXPECT_EQ(hits_of(db.check_watchlist({"AB123"})),
            (std::vector<std::string>{"AB123>AB123#1", "AB123>B12#2", "AB123>AB123#" + std::to_string(again)}));
}

TEST_F(RecordsWatchlist, RemovingReportsWhetherARowWent) {
  auto id = db.add_watchlist("AB123", "Van");
  // The alert carries the plate and label as text and not the entry's id, so it can outlive the
  // entry.
  db.add_alert("AB123", "Van", 0, 91.5);
  EXPECT_TRUE(db.remove_watchlist(id));
  EXPECT_FALSE(db.remove_watchlist(id));
  EXPECT_TRUE(db.get_watchlist().empty());
  EXPECT_EQ(db.get_alert_count(false), 1);  // its alerts stay
}

TEST_F(RecordsWatchlist, AlertCountsAndReadMarks) {
  auto id = db.add_alert("AB123", "Van", 7, 87);
  db.add_alert("AB123", "Van", 0, 50.5);
  // A missing detection id is stored as NULL, which stays distinct from the id 0 of the alert
  // before it.
  db.add_alert("CD456", "", std::nullopt, 0);
  EXPECT_EQ(db.get_alert_count(), 3);
  EXPECT_EQ(db.get_alert_count(false), 3);
  // The result is the number of alerts that changed from unread to read, hence 0 on the second
  // call. Without an argument the count covers unread alerts; with false it covers read ones too.
  EXPECT_EQ(db.mark_alerts_read(), 3);
  EXPECT_EQ(db.get_alert_count(), 0);
  EXPECT_EQ(db.get_alert_count(false), 3);
  EXPECT_EQ(db.mark_alerts_read(), 0);

  auto rows = raw.rows(
      "SELECT plate, watchlist_label, note, detection_id, confidence, is_read "
      "FROM alerts ORDER BY id");
  EXPECT_EQ(rows, (Rows{{"AB123", "Van", "", "7", "87.0", "1"},
                        {"AB123", "Van", "", "0", "50.5", "1"},
                        {"CD456", "", "", "NULL", "0.0", "1"}}));
  auto fresh = db.add_alert("EF789", "Car", 9, 87);
  auto alerts = db.get_alerts(1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["id"], fresh);
  // JSON compares 87 and 87.0 as equal, so the floating-point type needs its own check.
  EXPECT_TRUE(alerts[0]["confidence"].is_number_float());
  EXPECT_EQ(alerts[0]["confidence"], 87.0);
  EXPECT_EQ(alerts[0]["is_read"], 0);
  EXPECT_GT(fresh, id);
}

TEST_F(RecordsWatchlist, AlertsNewestFirstAndGroupedByDetection) {
  // The rows go in out of time order, so sorting by time (C, A, D, B) differs from sorting by id
  // (A, B, C, D).
  raw.exec(
      "INSERT INTO alerts (timestamp, plate, detection_id, confidence) VALUES "
      "('2024-05-01T10:00:02', 'A', 9, 90),"
      "('2024-05-01T10:00:00', 'B', 5, 90),"
      "('2024-05-01T10:00:03', 'C', 5, 90),"
      "('2024-05-01T10:00:01', 'D', 11, 90)");
  auto newest = db.get_alerts(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["plate"], "C");
  EXPECT_EQ(newest[1]["plate"], "A");
  // A limit of -1 returns all the alerts.
  EXPECT_EQ(db.get_alerts(-1).size(), 4u);

  auto grouped = db.get_alerts_for_detections({5, 7, 9, 5});
  // Asking for 5 twice gives one group, 7 has no alerts and so no group, and the alert of
  // detection 11 was not asked for.
  ASSERT_EQ(grouped.size(), 2u);
  // Row A belongs to detection 9 and precedes B of detection 5, so 9 leads although 5 was asked
  // for first.
  EXPECT_EQ(grouped[0].first, 9);  // keys in the order of their first alert row
  EXPECT_EQ(grouped[1].first, 5);
  ASSERT_EQ(grouped[0].second.size(), 1u);
  ASSERT_EQ(grouped[1].second.size(), 2u);
  EXPECT_EQ(grouped[1].second[0]["plate"], "B");
  EXPECT_EQ(grouped[1].second[1]["plate"], "C");
  std::vector<std::string> keys;
  for (auto& [k, v] : grouped[1].second[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
                                            "confidence", "is_read"}));
}

TEST_F(RecordsWatchlist, EntryBoundsAreRefusedWithTheirReason) {
  const std::string longest(kMaxWatchlistPlate, 'Q');
  std::string umlauts;  // characters count, not bytes
  // Two bytes make one character here, so the 32 characters take 64 bytes.
  for (std::size_t i = 0; i < kMaxWatchlistPlate; ++i) umlauts += "\xc3\x84";
  struct Case {
    std::string plate;
    std::string label;
    const char* refusal;  // nullptr: stored
  };
  const std::vector<Case> cases = {
      {"  " + longest + "  ", std::string(kMaxWatchlistLabel, 'l'), nullptr},  // bounds count after trimming
      {longest + "Q", "", "Plate text is too long (at most 32 characters)"},
      {umlauts, "", nullptr},
      {"AB1", std::string(kMaxWatchlistLabel + 1, 'l'), "Label is too long (at most 200 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plate.substr(0, 40));
    if (c.refusal == nullptr) {
      EXPECT_GT(db.add_watchlist(c.plate, c.label), 0);
      continue;
    }
    try {
      db.add_watchlist(c.plate, c.label);
      ADD_FAILURE() << "stored";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // Two of the four cases were stored; the refused ones left no row.
  EXPECT_EQ(db.get_watchlist().size(), 2u);

  // A full list takes no more entries.
  raw.exec("BEGIN");
  // Two entries exist already, so counting from 2 to 9999 adds 9998 and reaches exactly 10000.
  for (std::int64_t i = 2; i < kMaxWatchlistEntries; ++i) {
    raw.exec("INSERT INTO watchlist (plate, created_at) VALUES ('F" + std::to_string(i) + "', '2026-01-01')");
  }
  // SQLite allows one writer at a time, so this transaction must end before the store tries to add
  // an entry.
  raw.exec("COMMIT");
  try {
    db.add_watchlist("ONEMORE");
    ADD_FAILURE() << "stored";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The watchlist is full (at most 10000 entries)");
  }
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM watchlist"), "10000");
}

TEST_F(RecordsWatchlist, MatchingSeesChangesMadeThroughAnyConnection) {
  db.add_watchlist("AB123");
  // Matching once before the change means that a list kept from this call would show up as a stale
  // answer below.
  EXPECT_EQ(hits_of(db.check_watchlist({"AB123"})), std::vector<std::string>{"AB123>AB123#1"});
  // Another writer adds one entry and removes another: the same count, a different list.
  raw.exec("INSERT INTO watchlist (plate, label, created_at) VALUES ('CD456', '', '2026-01-01')");
  raw.exec("DELETE FROM watchlist WHERE id = 1");
  EXPECT_EQ(hits_of(db.check_watchlist({"AB123", "CD456"})), std::vector<std::string>{"CD456>CD456#2"});
  EXPECT_EQ(db.watchlist_rows().size(), 1u);
  // And the same inside a write transaction.
  auto tx = db.begin_write();
  EXPECT_EQ(hits_of(tx.check_watchlist({"CD456"})), std::vector<std::string>{"CD456>CD456#2"});
}
