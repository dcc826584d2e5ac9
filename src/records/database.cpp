#include "records/database.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include <sqlite3.h>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "records/internal.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records {

namespace {

constexpr const char* kCreateDetections = R"(CREATE TABLE IF NOT EXISTS detections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    num_plates INTEGER DEFAULT 0,
    plates TEXT,
    confidences TEXT,
    bboxes TEXT,
    processing_time REAL,
    detector_time REAL,
    ocr_time REAL,
    image_path TEXT,
    thumbnail_path TEXT,
    success INTEGER DEFAULT 1
))";

constexpr const char* kCreateWatchlist = R"(CREATE TABLE IF NOT EXISTS watchlist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plate TEXT NOT NULL,
    label TEXT DEFAULT '',
    note TEXT DEFAULT '',
    created_at TEXT NOT NULL
))";

constexpr const char* kCreateAlerts = R"(CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    plate TEXT NOT NULL,
    watchlist_label TEXT DEFAULT '',
    note TEXT DEFAULT '',
    detection_id INTEGER,
    confidence REAL,
    FOREIGN KEY (detection_id) REFERENCES detections(id)
))";

// Statements that fail unless a table holds every column the operations use.
constexpr const char* kProbeDetections =
    "SELECT id, timestamp, num_plates, plates, confidences, bboxes, processing_time, detector_time, ocr_time, "
    "image_path, thumbnail_path, success, mmc_data, detection_confidences FROM detections LIMIT 0";
constexpr const char* kProbeWatchlist = "SELECT id, plate, label, note, created_at FROM watchlist LIMIT 0";
constexpr const char* kProbeAlerts =
    "SELECT id, timestamp, plate, watchlist_label, note, detection_id, confidence, is_read FROM alerts LIMIT 0";

// Adds a column that an older file lacks. Only "already there" is passed over: any other
// failure (a lock held past the time-out, a read-only or damaged file) would leave the file
// without a column every later write needs, so it fails the open instead.
void add_column(sql::Connection& conn, const char* statement) {
  try {
    conn.execute(statement);
  } catch (const DatabaseError& e) {
    bool duplicate =
        e.primary_code() == SQLITE_ERROR && std::string_view(e.what()).starts_with("duplicate column name");
    if (!duplicate) throw;
  }
}

// mkdir with parents, reporting the folder that could not be made as Python's OSError does.
void make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    make_folders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  files::throw_os_error(err, dir);
}

}  // namespace

ANPRDatabase::ANPRDatabase(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      pool_(std::make_shared<sql::ConnectionPool>(db_path_.string())),
      watchlist_(std::make_shared<internal::WatchlistCache>()) {
  make_folders(db_path_.parent_path());
  init_schema();
}

ANPRDatabase::~ANPRDatabase() = default;

void ANPRDatabase::init_schema() const {
  try {
    {
      // Write-ahead logging: readers never wait for a writer, nor a writer for readers, and a
      // commit needs no wait for the disk. The mode is stored in the file; any SQLite since 3.7
      // reads such a file.
      auto writer = pool_->writer();
      if (writer->query("PRAGMA journal_mode=WAL").at(0).at("journal_mode") == "wal") {
        writer->execute("PRAGMA synchronous=NORMAL");
      }
    }
    sql::with_writer(*pool_, [](sql::Connection& conn) {
      conn.execute(kCreateDetections);
      conn.execute("CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)");
      add_column(conn, "ALTER TABLE detections ADD COLUMN mmc_data TEXT");
      add_column(conn, "ALTER TABLE detections ADD COLUMN detection_confidences TEXT");
      conn.execute(kCreateWatchlist);
      add_column(conn, "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
      conn.execute(kCreateAlerts);
      add_column(conn, "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
      add_column(conn, "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
      conn.execute("CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)");
    });
  } catch (const DatabaseError& e) {
    // A file we may only read still serves reads when it holds every column.
    if (e.primary_code() != SQLITE_READONLY) throw;
    sql::with_reader(*pool_, [](sql::Connection& conn) {
      for (const char* probe : {kProbeDetections, kProbeWatchlist, kProbeAlerts}) conn.execute(probe);
    });
  }
}

ordered_json ANPRDatabase::row_to_dict(ordered_json row) {
  static constexpr const char* kJsonColumns[] = {"plates", "confidences", "bboxes", "mmc_data",
                                                 "detection_confidences"};
  for (const char* key : kJsonColumns) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    try {
      *it = json::loads(it->get_ref<const std::string&>());
    } catch (const std::exception&) {
      // A text that does not decode is served as stored.
    }
  }
  return row;
}

}  // namespace vantoria::records
