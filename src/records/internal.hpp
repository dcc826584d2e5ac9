#pragma once

// Helpers shared by the database's operation files; not for other subsystems.

#include <cstdint>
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
inline std::vector<ordered_json> detection_page(const std::string& db_path, DetectionFilter filter, std::int64_t limit,
                                                std::int64_t offset) {
  std::string statement = "SELECT * FROM detections";
  for (std::size_t i = 0; i < filter.conditions.size(); ++i) {
    statement += i ? " AND " : " WHERE ";
    statement += filter.conditions[i];
  }
  statement += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  filter.params.emplace_back(limit);
  filter.params.emplace_back(offset);
  auto rows =
      sql::with_connection(db_path, [&](sql::Connection& conn) { return conn.query(statement, filter.params); });
  return decode_rows(std::move(rows));
}

}  // namespace vantoria::records::internal
