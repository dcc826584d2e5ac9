#pragma once

// Helpers shared by the database's operation files; not for other subsystems.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/database.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records::internal {

// "?,?,?": one positional parameter per value.
inline std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

inline std::vector<ordered_json> decode_rows(std::vector<ordered_json> rows) {
  for (auto& row : rows) row = ANPRDatabase::row_to_dict(std::move(row));
  return rows;
}

// A watchlist row and its plate as matching compares it.
struct WatchEntry {
  ordered_json row;
  std::string normalised;
};

// The watchlist as last read, with its plates normalised once, read again when it has changed.
struct WatchlistCache {
  std::shared_ptr<const std::vector<WatchEntry>> current(sql::Connection& conn);

  std::mutex mutex;
  std::shared_ptr<const std::vector<WatchEntry>> entries;
  std::int64_t count_ = -1;
  std::int64_t max_id_ = -1;
};

std::vector<ordered_json> check_watchlist(sql::Connection& conn, WatchlistCache& cache,
                                          const std::vector<std::string>& plates);

// Statements that a single operation and a write transaction share; each runs on the
// connection given, inside its transaction.
std::int64_t insert_detection(sql::Connection& conn, const NewDetection& detection);
void set_image_paths(sql::Connection& conn, std::int64_t detection_id, const std::optional<std::string>& image_path,
                     const std::optional<std::string>& thumbnail_path);
void set_mmc_data(sql::Connection& conn, std::int64_t detection_id, const ordered_json& mmc_data);
std::int64_t insert_alert(sql::Connection& conn, const std::string& plate, const std::string& label,
                          std::optional<std::int64_t> detection_id, double confidence);

// Conditions that narrow the detections, each with its bound values, in order.
struct DetectionFilter {
  std::vector<std::string> conditions;
  sql::Params params;

  void add(std::string condition, sql::Value value) {
    conditions.push_back(std::move(condition));
    params.push_back(std::move(value));
  }
  // The time bounds both operations share: inclusive, an absent or empty bound sets none.
  void add_time_bounds(const std::optional<std::string>& from, const std::optional<std::string>& to) {
    if (from && !from->empty()) add("timestamp >= ?", *from);
    if (to && !to->empty()) add("timestamp <= ?", *to);
  }
};

// One page of detections, newest first, every condition applied before the page is cut.
inline std::vector<ordered_json> detection_page(sql::ConnectionPool& pool, DetectionFilter filter, std::int64_t limit,
                                                std::int64_t offset) {
  std::string statement = "SELECT * FROM detections";
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    statement += i ? " AND " : " WHERE ";
    statement += filter.conditions[i];
  }
  statement += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  filter.params.emplace_back(limit);
  filter.params.emplace_back(offset);
  auto rows = sql::with_reader(pool, [&](sql::Connection& conn) { return conn.query(statement, filter.params); });
  return decode_rows(std::move(rows));
}

}  // namespace vantoria::records::internal
