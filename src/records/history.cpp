/*
 * Stores, reads and deletes rows of the detections table. The insert and the two updates are
 * written as functions on a given connection, so the same statement can run alone under
 * with_writer or as one step of a larger write transaction. A detection is inserted first, and the
 * id that returns is the key under which its image paths and mmc_data are filled in later. Reads
 * go through with_reader, and rows come back with their JSON columns decoded by row_to_dict.
 */
#include <algorithm>
#include <string>

#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "records/database.hpp"
#include "records/internal.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records {

using internal::decode_rows;
using internal::placeholders;

namespace {

// The twelve placeholders are bound by position, so this column order must match the params list
// in insert_detection. mmc_data is left out and stays NULL until set_mmc_data fills it.
constexpr const char* kInsertDetection =
    "INSERT INTO detections\n"
    "                   (timestamp, num_plates, plates, confidences, bboxes,\n"
    "                    processing_time, detector_time, ocr_time,\n"
    "                    image_path, thumbnail_path, success, detection_confidences)\n"
    "                   VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Newest is judged by the timestamp text, not by id. SQLite takes a negative LIMIT as no limit, so
// the inner select then yields every id and nothing is deleted; 0 yields none, and the whole table
// is emptied.
constexpr const char* kCleanupOld =
    "DELETE FROM detections WHERE id NOT IN\n"
    "                   (SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)";

// len() of the plate list as Python would take it.
std::int64_t length_of(const ordered_json& v) {
  if (v.is_array() || v.is_object()) return static_cast<std::int64_t>(v.size());
  if (v.is_string()) {
    std::int64_t n = 0;
    // Counts code points, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so "é" (C3 A9) adds 1.
    for (unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
    return n;
  }
  throw TypeError(std::string("object of type '") + json::python_type_name(v) + "' has no len()");
}

using json::truthy;

// An absent text becomes SQL NULL, while an empty one is stored as an empty string.
sql::Value optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

}  // namespace

namespace internal {

std::int64_t insert_detection(sql::Connection& conn, const NewDetection& d) {
  // Every value is formed before the statement runs, so a value that cannot be stored
  // changes nothing.
  sql::Params params{
      pycompat::now_iso_local(),
      length_of(d.plates),
      json::dumps(d.plates),
      json::dumps(d.confidences),
      json::dumps(d.bboxes),
      d.processing_time,
      d.detector_time,
      d.ocr_time,
      optional_text(d.image_path),
      optional_text(d.thumbnail_path),
      std::int64_t{d.success ? 1 : 0},
      truthy(d.detection_confidences) ? sql::Value(json::dumps(d.detection_confidences)) : sql::Value(nullptr),
  };
  conn.change(kInsertDetection, params);
  // Must be read on the same connection before it inserts anything else, since SQLite keeps only
  // the latest rowid per connection.
  return conn.last_insert_rowid();
}

// Both columns are overwritten on each call, so passing nullopt for one erases the path stored
// there. An id without a row changes nothing and raises no error.
void set_image_paths(sql::Connection& conn, std::int64_t detection_id, const std::optional<std::string>& image_path,
                     const std::optional<std::string>& thumbnail_path) {
  conn.change("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
              {optional_text(image_path), optional_text(thumbnail_path), detection_id});
}

void set_mmc_data(sql::Connection& conn, std::int64_t detection_id, const ordered_json& mmc_data) {
  // Null is not mapped to SQL NULL here, unlike detection_confidences in the insert; it is
  // serialised like other values.
  conn.change("UPDATE detections SET mmc_data = ? WHERE id = ?", {json::dumps(mmc_data), detection_id});
}

}  // namespace internal

std::int64_t ANPRDatabase::add_detection(const NewDetection& d) const {
  return sql::with_writer(*pool_, [&](sql::Connection& conn) { return internal::insert_detection(conn, d); });
}

std::vector<ordered_json> ANPRDatabase::get_history(const HistoryQuery& q) const {
  internal::DetectionFilter filter;
  filter.add_time_bounds(q.date_from, q.date_to);
  return internal::detection_page(*pool_, std::move(filter), q.limit, q.offset);
}

std::optional<ordered_json> ANPRDatabase::get_detection(std::int64_t detection_id) const {
  auto rows = sql::with_reader(*pool_, [&](sql::Connection& conn) {
    return conn.query("SELECT * FROM detections WHERE id = ?", {detection_id});
  });
  if (rows.empty()) return std::nullopt;
  return row_to_dict(std::move(rows.front()));
}

bool ANPRDatabase::delete_detection(std::int64_t detection_id) const {
  return sql::with_writer(*pool_, [&](sql::Connection& conn) {
    auto changed = conn.change("DELETE FROM detections WHERE id = ?", {detection_id});
    return changed > 0;
  });
}

std::int64_t ANPRDatabase::delete_detections(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return 0;
  // Chunks stay far below SQLite's bound-variable limit; one transaction keeps it all-or-nothing.
  constexpr std::size_t kChunk = 500;
  return sql::with_writer(*pool_, [&](sql::Connection& conn) {
    std::int64_t changed = 0;
    // For 1200 ids the statements take 500, 500 and 200. An id listed twice counts once, even
    // across chunks, because its row is already gone the second time.
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
      const std::size_t n = std::min(kChunk, ids.size() - start);
      sql::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                         ids.begin() + static_cast<std::ptrdiff_t>(start + n));
      changed += conn.change("DELETE FROM detections WHERE id IN (" + placeholders(n) + ")", params);
    }
    return changed;
  });
}

void ANPRDatabase::update_image_paths(std::int64_t detection_id, const std::optional<std::string>& image_path,
                                      const std::optional<std::string>& thumbnail_path) const {
  sql::with_writer(*pool_, [&](sql::Connection& conn) {
    internal::set_image_paths(conn, detection_id, image_path, thumbnail_path);
  });
}

void ANPRDatabase::update_mmc_data(std::int64_t detection_id, const ordered_json& mmc_data) const {
  sql::with_writer(*pool_, [&](sql::Connection& conn) { internal::set_mmc_data(conn, detection_id, mmc_data); });
}

std::vector<std::int64_t> ANPRDatabase::vanished_detections(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return {};
  return sql::with_reader(*pool_, [&](sql::Connection& conn) {
    // AUTOINCREMENT keeps the highest id handed out in sqlite_sequence, even after that row is
    // deleted. The table has no entry before the first insert, which counts as 0 and makes the
    // next id 1.
    const auto seq = conn.query("SELECT seq FROM sqlite_sequence WHERE name = 'detections'");
    const std::int64_t next =
        (seq.empty() || !seq[0].at("seq").is_number_integer() ? 0 : seq[0].at("seq").get<std::int64_t>()) + 1;
    std::vector<std::int64_t> gone;
    for (const std::int64_t id : ids) {
      // With seq at 7, id 8 is still checked, because a rolled-back insert also restores seq and
      // may leave files named for 8; 9 and above are passed over as never handed out.
      if (id < 1 || id > next) continue;
      if (conn.query("SELECT 1 FROM detections WHERE id = ?", {id}).empty()) gone.push_back(id);
    }
    return gone;
  });
}

void ANPRDatabase::cleanup_old(std::int64_t max_entries) const {
  sql::with_writer(*pool_, [&](sql::Connection& conn) { conn.change(kCleanupOld, {max_entries}); });
}

}  // namespace vantoria::records
