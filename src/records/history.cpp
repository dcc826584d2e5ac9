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

constexpr const char* kInsertDetection =
    "INSERT INTO detections\n"
    "                   (timestamp, num_plates, plates, confidences, bboxes,\n"
    "                    processing_time, detector_time, ocr_time,\n"
    "                    image_path, thumbnail_path, success, detection_confidences)\n"
    "                   VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kCleanupOld =
    "DELETE FROM detections WHERE id NOT IN\n"
    "                   (SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)";

// len() of the plate list as Python would take it.
std::int64_t length_of(const ordered_json& v) {
  if (v.is_array() || v.is_object()) return static_cast<std::int64_t>(v.size());
  if (v.is_string()) {
    std::int64_t n = 0;
    for (unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
    return n;
  }
  throw TypeError(std::string("object of type '") + json::python_type_name(v) + "' has no len()");
}

using json::truthy;

sql::Value optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

}  // namespace

std::int64_t ANPRDatabase::add_detection(const NewDetection& d) const {
  // Every value is formed before the connection opens, so a value that cannot be stored
  // leaves the file untouched.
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
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change(kInsertDetection, params);
    conn.commit();
    return conn.last_insert_rowid();
  });
}

std::vector<ordered_json> ANPRDatabase::get_history(const HistoryQuery& q) const {
  internal::DetectionFilter filter;
  filter.add_time_bounds(q.date_from, q.date_to);
  return internal::detection_page(db_path_.string(), std::move(filter), q.limit, q.offset);
}

std::optional<ordered_json> ANPRDatabase::get_detection(std::int64_t detection_id) const {
  auto rows = sql::with_connection(db_path_.string(), [&](sql::Connection& conn) {
    return conn.query("SELECT * FROM detections WHERE id = ?", {detection_id});
  });
  if (rows.empty()) return std::nullopt;
  return row_to_dict(std::move(rows.front()));
}

bool ANPRDatabase::delete_detection(std::int64_t detection_id) const {
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    auto changed = conn.change("DELETE FROM detections WHERE id = ?", {detection_id});
    conn.commit();
    return changed > 0;
  });
}

std::int64_t ANPRDatabase::delete_detections(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return 0;
  // Chunks stay far below SQLite's bound-variable limit; one transaction keeps it all-or-nothing.
  constexpr std::size_t kChunk = 500;
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    std::int64_t changed = 0;
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
      const std::size_t n = std::min(kChunk, ids.size() - start);
      sql::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                         ids.begin() + static_cast<std::ptrdiff_t>(start + n));
      changed += conn.change("DELETE FROM detections WHERE id IN (" + placeholders(n) + ")", params);
    }
    conn.commit();
    return changed;
  });
}

void ANPRDatabase::update_image_paths(std::int64_t detection_id, const std::optional<std::string>& image_path,
                                      const std::optional<std::string>& thumbnail_path) const {
  sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
                {optional_text(image_path), optional_text(thumbnail_path), detection_id});
    conn.commit();
  });
}

void ANPRDatabase::update_mmc_data(std::int64_t detection_id, const ordered_json& mmc_data) const {
  std::string text = json::dumps(mmc_data);
  sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change("UPDATE detections SET mmc_data = ? WHERE id = ?", {text, detection_id});
    conn.commit();
  });
}

void ANPRDatabase::cleanup_old(std::int64_t max_entries) const {
  sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change(kCleanupOld, {max_entries});
    conn.commit();
  });
}

}  // namespace vantoria::records
