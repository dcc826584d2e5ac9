/*
 * Exercises the SQLite store for detections, watchlist entries and alerts against real files in
 * temporary folders. Most tests act through ANPRDatabase and then look at the same file through
 * RawDb, a second connection, so they see what was really stored and can also hold a lock against
 * the store. Covered are the schema of new files, the migration of old ones, failing opens,
 * transactions, decoding of JSON columns, and writers competing from threads and processes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "records/database.hpp"
#include "records/support.hpp"

using namespace vantoria;
using namespace vantoria::records;
using namespace vantoria::records::test_support;

namespace {

using test::read_file;

// Taken from the path the compiler was given for this source, so the SQL file has to be there when
// the test runs.
const std::filesystem::path kOldLayout = std::filesystem::path(__FILE__).parent_path() / "old_layout.sql";

}  // namespace

TEST(RecordsSchema, NewFileHoldsTablesIndexesAndColumnOrder) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the constructor has to create the parent folders too.
  auto path = dir / "a/b/server_history.db";
  ANPRDatabase db(path);
  ASSERT_TRUE(std::filesystem::exists(path));

  RawDb raw(path);
  auto objects = raw.rows("SELECT type, name FROM sqlite_master ORDER BY type, name");
  // SQLite adds sqlite_sequence itself because of AUTOINCREMENT. A UNIQUE constraint on a table
  // would add an automatic index to this list and fail the comparison.
  Rows expected{{"index", "idx_alerts_ts"}, {"index", "idx_timestamp"},   {"table", "alerts"},
                {"table", "detections"},    {"table", "sqlite_sequence"}, {"table", "watchlist"}};
  EXPECT_EQ(objects, expected);

  // name, declared type, not null, default
  struct Table {
    const char* name;
    Rows columns;
  };
  Table tables[] = {
      {"detections",
       {{"id", "INTEGER", "0", "NULL"},
        {"timestamp", "TEXT", "1", "NULL"},
        {"num_plates", "INTEGER", "0", "0"},
        {"plates", "TEXT", "0", "NULL"},
        {"confidences", "TEXT", "0", "NULL"},
        {"bboxes", "TEXT", "0", "NULL"},
        {"processing_time", "REAL", "0", "NULL"},
        {"detector_time", "REAL", "0", "NULL"},
        {"ocr_time", "REAL", "0", "NULL"},
        {"image_path", "TEXT", "0", "NULL"},
        {"thumbnail_path", "TEXT", "0", "NULL"},
        {"success", "INTEGER", "0", "1"},
        {"mmc_data", "TEXT", "0", "NULL"},
        {"detection_confidences", "TEXT", "0", "NULL"}}},
      {"watchlist",
       {{"id", "INTEGER", "0", "NULL"},
        {"plate", "TEXT", "1", "NULL"},
        {"label", "TEXT", "0", "''"},
        {"note", "TEXT", "0", "''"},
        {"created_at", "TEXT", "1", "NULL"}}},
      {"alerts",
       {{"id", "INTEGER", "0", "NULL"},
        {"timestamp", "TEXT", "1", "NULL"},
        {"plate", "TEXT", "1", "NULL"},
        {"watchlist_label", "TEXT", "0", "''"},
        {"note", "TEXT", "0", "''"},
        {"detection_id", "INTEGER", "0", "NULL"},
        {"confidence", "REAL", "0", "NULL"},
        {"is_read", "INTEGER", "0", "0"}}},
  };
  for (auto& table : tables) {
    Rows got;
    for (auto& c : raw.rows(std::string("PRAGMA table_info(") + table.name + ")")) {
      // table_info yields cid, name, type, notnull, default and pk; the position and the key flag
      // are left out, as the row order already shows the position.
      got.push_back({c[1], c[2], c[3], c[4]});
    }
    EXPECT_EQ(got, table.columns) << table.name;
  }
  auto alerts_sql = raw.value("SELECT sql FROM sqlite_master WHERE name = 'alerts'");
  EXPECT_NE(alerts_sql.find("FOREIGN KEY (detection_id) REFERENCES detections(id)"), std::string::npos);
  EXPECT_NE(
      raw.value("SELECT sql FROM sqlite_master WHERE name = 'detections'").find("id INTEGER PRIMARY KEY AUTOINCREMENT"),
      std::string::npos);
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'idx_timestamp'"),
            "CREATE INDEX idx_timestamp ON detections(timestamp DESC)");
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'idx_alerts_ts'"),
            "CREATE INDEX idx_alerts_ts ON alerts(timestamp DESC)");
}

// Opening an existing file runs the schema set-up again, which must neither alter the stored SQL
// nor touch rows.
TEST(RecordsSchema, ConstructingAgainChangesNothing) {
  TempDir dir;
  auto path = dir / "h.db";
  ANPRDatabase first(path);
  first.add_detection({.plates = {"AB1"}, .confidences = {90}});
  first.add_watchlist("AB1");
  first.add_alert("AB1", "", 1, 90);
  RawDb raw(path);
  auto schema = raw.rows("SELECT sql FROM sqlite_master ORDER BY name");
  auto rows = raw.rows("SELECT * FROM detections");

  ANPRDatabase second(path);
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(raw.rows("SELECT * FROM detections"), rows);
  EXPECT_EQ(second.get_watchlist().size(), 1u);
  EXPECT_EQ(second.get_alert_count(), 1);
}

// ALTER TABLE can only append columns, so in a migrated file "note" comes after "created_at",
// while a new file has it before. Code that reads rows must therefore go by column name, not by
// position.
TEST(RecordsSchema, OldLayoutGainsColumnsAtTheEndAndKeepsRows) {
  TempDir dir;
  auto path = dir / "old.db";
  {
    // The block closes this connection before the store opens the file.
    RawDb raw(path);
    raw.exec(read_file(kOldLayout));
  }
  ANPRDatabase db(path);
  RawDb raw(path);
  EXPECT_EQ(raw.columns("detections"),
            (std::vector<std::string>{"id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                                      "processing_time", "detector_time", "ocr_time", "image_path", "thumbnail_path",
                                      "success", "mmc_data", "detection_confidences"}));
  EXPECT_EQ(raw.columns("watchlist"), (std::vector<std::string>{"id", "plate", "label", "created_at", "note"}));
  EXPECT_EQ(raw.columns("alerts"), (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label",
                                                             "detection_id", "confidence", "note", "is_read"}));
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'idx_alerts_ts'"),
            "CREATE INDEX idx_alerts_ts ON alerts(timestamp DESC)");

  // Records follow the file's own column order; old rows take the new columns' defaults.
  auto entries = db.get_watchlist();
  ASSERT_EQ(entries.size(), 1u);
  // The dumped text pins key order, number form such as 91.0 for a REAL column, and the defaults
  // that the old rows received.
  EXPECT_EQ(entries[0].dump(),
            R"({"id":1,"plate":"AB123","label":"Van","created_at":"2024-04-30T09:00:00","note":""})");
  auto alerts = db.get_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(
      alerts[0].dump(),
      R"({"id":1,"timestamp":"2024-05-01T10:15:00.300000","plate":"AB123","watchlist_label":"Van","detection_id":1,"confidence":91.0,"note":"","is_read":0})");
  auto history = db.get_history();
  ASSERT_EQ(history.size(), 2u);
  // History is newest first, so index 1 is the older of the two rows.
  EXPECT_EQ(history[1]["plates"], ordered_json::array({"AB123"}));
  EXPECT_EQ(history[1]["bboxes"], ordered_json::parse("[[10, 20, 110, 60]]"));
  EXPECT_TRUE(history[1]["mmc_data"].is_null());
  EXPECT_EQ(db.get_alert_count(), 1);

  // The migrated file takes new rows like a new one.
  auto id = db.add_detection({.plates = {"CD456"}, .confidences = {88}, .detection_confidences = {97.5}});
  // The old file already holds two detections, so numbering goes on at 3.
  EXPECT_EQ(id, 3);
  EXPECT_EQ((*db.get_detection(id))["detection_confidences"], ordered_json::array({97.5}));
}

TEST(RecordsSchema, MigrationFailureOtherThanDuplicateColumnFailsTheOpen) {
  TempDir dir;
  auto path = dir / "odd.db";
  {
    // A watchlist that cannot take a column: ignoring the failure would leave the store
    // running against a table that lacks what it writes.
    RawDb raw(path);
    // SQLite refuses to add a column to a view, which gives an error different from the
    // duplicate-column one that a repeated migration may meet.
    raw.exec(
        "CREATE TABLE wl (id INTEGER PRIMARY KEY, plate TEXT, label TEXT, created_at TEXT);"
        "CREATE VIEW watchlist AS SELECT * FROM wl;");
  }
  try {
    ANPRDatabase db(path);
    FAIL() << "construction succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot add a column to a view");
  }
}

TEST(RecordsSchema, MigrationUnderAnotherWritersLockFailsTheOpen) {
  TempDir dir;
  auto path = dir / "old.db";
  RawDb holder(path);
  holder.exec(read_file(kOldLayout));
  // Takes the write lock at once, without any write, so the store can still read the old layout
  // but cannot add its columns.
  holder.exec("BEGIN IMMEDIATE");
  try {
    ANPRDatabase db(path);
    FAIL() << "construction succeeded without its columns";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // Once the lock is released the same open succeeds, so the failed attempt left the file in a
  // state that can still be migrated.
  holder.exec("ROLLBACK");
  ANPRDatabase db(path);
  EXPECT_EQ(holder.columns("alerts").back(), "is_read");
}

TEST(RecordsSchema, OpenFailuresAreReported) {
  TempDir dir;
  // A file where the folder should be.
  std::ofstream(dir / "blocker") << "x";
  try {
    ANPRDatabase db(dir / "blocker/sub/h.db");
    FAIL() << "construction succeeded";
  } catch (const OSError& e) {
    // Errno 20 is ENOTDIR. The message names the folder that could not be created, not the
    // database file inside it.
    EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + (dir / "blocker/sub").string() + "'");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "blocker/sub/h.db"));

  // A file that is not a database.
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  // The inner handler checks the text and rethrows, so that EXPECT_THROW can check the type as
  // well. The file needs content, since SQLite takes an empty file as a new database.
  EXPECT_THROW(
      {
        try {
          ANPRDatabase db(dir / "junk.db");
        } catch (const DatabaseError& e) {
          EXPECT_STREQ(e.what(), "file is not a database");
          throw;
        }
      },
      DatabaseError);

  // A folder where the file should be.
  std::filesystem::create_directory(dir / "folder.db");
  EXPECT_THROW(ANPRDatabase(dir / "folder.db"), DatabaseError);
}

TEST(RecordsSchema, WriteUnderAnotherWritersLockTimesOutAndLeavesNoRow) {
  TempDir dir;
  auto path = dir / "h.db";
  ANPRDatabase db(path);
  RawDb holder(path);
  // The store was opened before the lock was taken, so here it is the insert that fails and not
  // the construction.
  holder.exec("BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  try {
    db.add_detection({.plates = {"AB1"}, .confidences = {90}});
    FAIL() << "write succeeded under a held lock";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
  }
  // A writer has to wait for a busy lock before giving up, and the lower bound shows that it did.
  // This also makes the test take at least four seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Health reports the failure while the lock is held, and no longer once it is given back.
  EXPECT_EQ(db.write_failure(), "database is locked");
  holder.exec("ROLLBACK");
  // No store write ran since the previous call, so the answer has to reflect the present state of
  // the lock and not just repeat the last error.
  EXPECT_EQ(db.write_failure(), std::nullopt);
  RawDb raw(path);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM detections"), "0");
  EXPECT_EQ(db.add_detection({.plates = {"AB1"}}), 1);  // the failed insert used no id
}

TEST(RecordsWrites, OneTransactionStoresEverythingOrNothing) {
  TempDir dir;
  auto path = dir / "h.db";
  ANPRDatabase db(path);
  RawDb raw(path);
  // Write-ahead log: a commit waits for no disk flush, and readers never wait for it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  db.add_watchlist("AB123", "van");
  // Reads through the raw connection, which sees only committed rows, and gives detections and
  // alerts as one text such as "1/1".
  const auto counts = [&] {
    return raw.value("SELECT COUNT(*) FROM detections") + "/" + raw.value("SELECT COUNT(*) FROM alerts");
  };
  // Stores a detection, its image names, its extra data and an alert in one transaction. The id is
  // usable before the commit, which is how the file names and the alert can refer to it. Without
  // the commit, leaving the function destroys the transaction object and drops all of it.
  const auto write = [&](bool commit) {
    auto tx = db.begin_write();
    const auto id = tx.add_detection({.plates = {"AB123"}, .confidences = {90}});
    tx.update_image_paths(id, std::to_string(id) + "_full.jpg", std::to_string(id) + "_thumb.jpg");
    tx.update_mmc_data(id, {{"meta", ordered_json::object()}});
    for (const auto& hit : tx.check_watchlist({"AB123"})) tx.add_alert("AB123", hit["label"], id, 90);
    // Nothing is visible to others before the commit.
    EXPECT_EQ(counts(), "0/0");
    if (commit) tx.commit();
    return id;
  };
  EXPECT_EQ(write(false), 1);
  EXPECT_EQ(counts(), "0/0");
  // The counter behind AUTOINCREMENT is itself a table row, so it is rolled back along with the
  // insert and 1 is given out again.
  EXPECT_EQ(write(true), 1);  // the abandoned transaction used no id
  EXPECT_EQ(counts(), "1/1");
  const auto row = db.get_detection(1);
  EXPECT_EQ((*row)["image_path"], "1_full.jpg");
  EXPECT_EQ((*row)["mmc_data"], (ordered_json{{"meta", ordered_json::object()}}));
  EXPECT_EQ(db.get_alerts()[0]["detection_id"], 1);
}

// Text that parses becomes a JSON value; an empty string or other text that does not parse stays a
// string, and NULL stays null. NaN is accepted although strict JSON has no such value.
TEST(RecordsDecoding, JsonColumnsDecodeAndOtherTextStays) {
  struct Case {
    const char* stored;  // nullptr: NULL
    ordered_json expected;
  };
  Case cases[] = {
      {nullptr, nullptr},
      {"", ""},
      {"[]", ordered_json::array()},
      {"not json", "not json"},
      {"[NaN, 1.5]", ordered_json::array({std::numeric_limits<double>::quiet_NaN(), 1.5})},
      {R"({"meta": {"mmc_sec": 1}, "per_plate": []})",
       ordered_json::parse(R"({"meta": {"mmc_sec": 1}, "per_plate": []})")},
  };
  for (auto& c : cases) {
    ordered_json row = {{"id", 1},
                        {"plates", c.stored ? ordered_json(c.stored) : nullptr},
                        {"mmc_data", c.stored ? ordered_json(c.stored) : nullptr}};
    auto record = ANPRDatabase::row_to_dict(row);
    for (const char* key : {"plates", "mmc_data"}) {
      // NaN never equals itself; compare texts.
      EXPECT_EQ(record[key].dump(), c.expected.dump()) << (c.stored ? c.stored : "NULL");
    }
  }
  // Keys stay in the row's order; a non-text value is left alone.
  ordered_json row = {{"success", 1}, {"plates", 7}, {"id", 2}};
  // "plates" is a JSON column, but the number 7 is no text to parse and passes through unchanged.
  EXPECT_EQ(ANPRDatabase::row_to_dict(row).dump(), R"({"success":1,"plates":7,"id":2})");
}

TEST(RecordsSchema, IdsAreNeverReusedAndTimesHaveTheStoredForm) {
  TempDir dir;
  ANPRDatabase db(dir / "h.db");
  auto a = db.add_detection({});
  auto b = db.add_detection({});
  // Deletes the highest id on purpose: without AUTOINCREMENT SQLite would take the largest
  // remaining id plus one and hand the same number out again.
  EXPECT_TRUE(db.delete_detection(b));
  auto c = db.add_detection({});
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  // The fraction is either absent or exactly six digits, as in Python's isoformat.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  std::string ts = (*db.get_detection(c))["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, form)) << ts;
  // A whole second sorts before any time in that second.
  EXPECT_LT(std::string("2024-05-01T10:00:00"), std::string("2024-05-01T10:00:00.000001"));
}

TEST(RecordsConcurrency, WritersInThreadsAndProcessesNeverFail) {
  // 4 processes with 6 threads of 8 rounds each give 192 rows, the total expected at the end.
  constexpr int kProcesses = 4, kThreads = 6, kEach = 8;
  TempDir dir;
  const auto path = dir / "h.db";
  // Creates the schema before any writer starts. The temporary is destroyed on this line, so no
  // child process inherits a store object.
  ANPRDatabase{path};
  // Each operation reads before it writes, the pattern in which two deferred transactions
  // deadlock: one of them used to fail at once with "database is locked".
  auto work = [&](int who) {
    ANPRDatabase db(path);
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      try {
        const std::string plate = "P" + std::to_string(who) + "X" + std::to_string(i);
        db.check_watchlist({plate});
        const auto id = db.add_detection({.plates = {plate}, .confidences = {90}});
        db.update_mmc_data(id, {{"per_plate", ordered_json::array()}});
        db.add_watchlist(plate);
      } catch (const std::exception&) {
        // Counted, not passed on, because an exception that leaves a thread function would end the
        // whole process.
        ++failures;
      }
    }
    return failures;
  };
  auto run_threads = [&](int process) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Numbers the writers without overlap: process 2, thread 3 is 2 * 6 + 3 = 15. Plates built
    // from that number are therefore distinct across all processes.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failures += work(process * kThreads + t); });
    for (auto& t : threads) t.join();
    return failures.load();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    // The children are forked before this process starts its own threads, since fork copies only
    // the calling thread and could leave locks held by others shut for good.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and exit handlers, so a child neither removes the shared temporary
    // folder nor goes on with the test run. Its exit code is the only result the parent gets.
    if (pid == 0) ::_exit(run_threads(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  // The parent is writer process 0 and competes with the children instead of just waiting for
  // them.
  EXPECT_EQ(run_threads(0), 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer in another process failed";
  }
  RawDb raw(path);
  const std::string total = std::to_string(kProcesses * kThreads * kEach);
  // Counting only rows with mmc_data proves the insert and the later update of each round; the
  // distinct plates prove the third write.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM detections WHERE mmc_data IS NOT NULL"), total);
  EXPECT_EQ(raw.value("SELECT COUNT(DISTINCT plate) FROM watchlist"), total);
}

TEST(RecordsSchema, PathsAreFileNamesNeverUris) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The names must be passed bare to start with "file:", so the test moves into the temporary
  // folder. The working directory belongs to the whole process and is put back below, before the
  // folder is removed.
  std::filesystem::current_path(dir.path());
  for (const char* name : {"file:x.db?mode=memory", "file:h.db", "file::memory:"}) {
    SCOPED_TRACE(name);
    ANPRDatabase db(name);
    EXPECT_EQ(db.add_detection({.plates = {"AB1"}}), 1);
    // A second store finds the row, so it went to a file and not to a memory database that ends
    // with its connection.
    EXPECT_EQ(ANPRDatabase(name).get_history().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir / "file:"));
}
