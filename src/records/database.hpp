#pragma once

// The detection records database: detections, the watchlist and its alerts in one SQLite
// file in write-ahead-log mode. Every operation runs as one transaction (committed when it
// returns, rolled back when it throws) on a connection that the instance keeps open: one for
// writing, whose turn the threads of this process take in order, and readers reused across
// operations. One instance may be shared by any number of threads.
//
// Records are ordered_json objects keyed by the file's columns in the file's column order.
// Database failures throw DatabaseError carrying SQLite's message text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/database_error.hpp"

namespace vantoria::records {

using ordered_json = nlohmann::ordered_json;

// The database file's name inside the configuration folder.
inline constexpr const char* kDefaultDatabaseName = "server_history.db";

// Bounds of the watchlist, so that matching every recognition against it stays cheap: plate
// and label in characters after trimming, and the number of entries.
inline constexpr std::size_t kMaxWatchlistPlate = 32;
inline constexpr std::size_t kMaxWatchlistLabel = 200;
inline constexpr std::int64_t kMaxWatchlistEntries = 10000;

namespace sql {
class Connection;
class ConnectionPool;
}  // namespace sql
namespace internal {
struct WatchlistCache;
}  // namespace internal

// What add_detection stores. The lists are stored as JSON text, so integers and floats stay
// apart (95 and 95.0 are different texts).
struct NewDetection {
  ordered_json plates = ordered_json::array();       // plate texts
  ordered_json confidences = ordered_json::array();  // reader confidences, percent
  ordered_json bboxes = ordered_json::array();       // boxes, each a list of numbers
  double processing_time = 0.0;                      // seconds
  double detector_time = 0.0;
  double ocr_time = 0.0;
  std::optional<std::string> image_path;
  std::optional<std::string> thumbnail_path;
  bool success = true;
  ordered_json detection_confidences = nullptr;  // null or an empty list stores NULL
};

// Bounds are compared with the stored ISO 8601 text as given, both inclusive; an absent or
// empty bound sets no condition. A negative limit means no limit, a negative offset counts as 0.
struct HistoryQuery {
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};

// Every filter is applied before the page is cut. Texts match without regard to ASCII case,
// "%" and "_" as LIKE's wildcards; the query is looked for in each plate text, an attribute
// value in that attribute's own value; empty texts set no condition.
struct SearchQuery {
  std::string query;  // part of a plate text
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  double min_confidence = 0.0;  // above 0: at least one reading confidence at or above it
  std::string mmc_make;
  std::string mmc_model;
  std::string mmc_color;
  std::string mmc_type;
  std::string mmc_nation;  // stored as mmc_plate_nation
  std::string mmc_side;    // stored as mmc_vehicle_side
  std::int64_t limit = 100;
  std::int64_t offset = 0;
};

// Alerts grouped by detection id; ids in the order of their first alert, no empty lists.
using AlertsByDetection = std::vector<std::pair<std::int64_t, std::vector<ordered_json>>>;

class ANPRDatabase {
 public:
  // Creates the file's folder (with its parents) and the schema, adding the columns that an
  // older file lacks at the end of their tables. Throws OSError when the folder cannot be
  // made, DatabaseError when the file cannot be opened or migrated. A file that can only be
  // read is opened for reading when its schema is complete; its writes then fail.
  explicit ANPRDatabase(std::filesystem::path db_path);
  ~ANPRDatabase();

  class WriteTransaction;
  // Waits for this process's writer turn and takes SQLite's write lock (up to the busy time-out).
  WriteTransaction begin_write() const;
  // The reason the last write failed, while no write has succeeded since and the write lock
  // cannot be taken now; nothing while writes work.
  std::optional<std::string> write_failure() const;

  const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // Detection history. Records are DetectionRecords: one key per column, the JSON-text
  // columns decoded (a text that does not decode stays text).
  std::int64_t add_detection(const NewDetection& detection) const;
  std::vector<ordered_json> get_history(const HistoryQuery& query = {}) const;
  std::optional<ordered_json> get_detection(std::int64_t detection_id) const;
  bool delete_detection(std::int64_t detection_id) const;
  // The number of rows deleted; an empty list touches nothing.
  std::int64_t delete_detections(const std::vector<std::int64_t>& ids) const;
  void update_image_paths(std::int64_t detection_id, const std::optional<std::string>& image_path,
                          const std::optional<std::string>& thumbnail_path) const;
  void update_mmc_data(std::int64_t detection_id, const ordered_json& mmc_data) const;
  // Of ids, those that this file handed out (or would hand out next) and holds no detection
  // for: what a delete or an insert stopped half-way left of files kept beside the rows.
  std::vector<std::int64_t> vanished_detections(const std::vector<std::int64_t>& ids) const;
  // Keeps the max_entries newest detections; a negative count keeps all.
  void cleanup_old(std::int64_t max_entries = 1000) const;

  // Search and statistics.
  ordered_json get_statistics() const;
  std::vector<ordered_json> search_plates(const SearchQuery& query = {}) const;
  std::vector<ordered_json> get_hourly_stats(std::int64_t hours = 24) const;
  std::vector<ordered_json> get_top_plates(std::int64_t limit = 5) const;

  // Watchlist and alerts.
  std::vector<ordered_json> get_watchlist() const;
  // Throws ValueError when the trimmed plate or label is longer than its bound or the list
  // holds kMaxWatchlistEntries entries already.
  std::int64_t add_watchlist(const std::string& plate, const std::string& label = "") const;
  bool remove_watchlist(std::int64_t watchlist_id) const;
  std::vector<ordered_json> check_watchlist(const std::vector<std::string>& plates) const;
  // The watchlist in stored order and the matching check_watchlist does with it, so a caller
  // matching many plate lists reads the watchlist once. The entries are kept in memory and read
  // again only when the list has changed.
  std::vector<ordered_json> watchlist_rows() const;
  static std::vector<ordered_json> match_watchlist(const std::vector<std::string>& plates,
                                                   const std::vector<ordered_json>& entries);
  std::int64_t add_alert(const std::string& plate, const std::string& label, std::optional<std::int64_t> detection_id,
                         double confidence) const;
  std::vector<ordered_json> get_alerts(std::int64_t limit = 50) const;
  std::int64_t get_alert_count(bool unread_only = true) const;
  std::int64_t mark_alerts_read() const;
  AlertsByDetection get_alerts_for_detections(const std::vector<std::int64_t>& detection_ids) const;

  // A detections row as a DetectionRecord: the five JSON-text columns decoded in place.
  static ordered_json row_to_dict(ordered_json row);

 private:
  void init_schema() const;

  std::filesystem::path db_path_;
  std::shared_ptr<sql::ConnectionPool> pool_;
  std::shared_ptr<internal::WatchlistCache> watchlist_;
};

// Writes that stand or fall together on the writer connection, such as one recognition's
// detection, image names, vehicle data and alerts: nothing of them is stored unless commit()
// returns. Destroying an uncommitted transaction rolls it back.
class ANPRDatabase::WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  std::int64_t add_detection(const NewDetection& detection);
  void update_image_paths(std::int64_t detection_id, const std::optional<std::string>& image_path,
                          const std::optional<std::string>& thumbnail_path);
  void update_mmc_data(std::int64_t detection_id, const ordered_json& mmc_data);
  // Matches as check_watchlist does, against the list as this transaction sees it.
  std::vector<ordered_json> check_watchlist(const std::vector<std::string>& plates);
  std::int64_t add_alert(const std::string& plate, const std::string& label, std::optional<std::int64_t> detection_id,
                         double confidence);
  void commit();

 private:
  friend class ANPRDatabase;
  struct State;
  explicit WriteTransaction(std::unique_ptr<State> state);
  template <class Step>
  auto guarded(Step&& step);
  std::unique_ptr<State> state_;
};

}  // namespace vantoria::records
