#pragma once

// Helpers shared by the database's operation files; not for other subsystems.

#include <string>
#include <utility>
#include <vector>

#include "records/database.hpp"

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

}  // namespace vantoria::records::internal
