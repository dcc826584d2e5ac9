#include <string>
#include <unordered_map>

#include "common/pycompat.hpp"
#include "records/database.hpp"
#include "records/internal.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records {

namespace {

// Upper-cased with every space and hyphen removed; tabs and other white space stay.
std::string normalise_plate(const std::string& text) {
  std::string out;
  for (char c : pycompat::upper(text)) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

ordered_json make_hit(const std::string& detected, const ordered_json& entry) {
  ordered_json hit = ordered_json::object();
  hit["detected_plate"] = detected;
  hit["watchlist_plate"] = entry.at("plate");
  hit["label"] = entry.at("label");
  hit["watchlist_id"] = entry.at("id");
  return hit;
}

}  // namespace

std::vector<ordered_json> ANPRDatabase::get_watchlist() const {
  return sql::with_connection(db_path_.string(), [](sql::Connection& conn) {
    return conn.query("SELECT * FROM watchlist ORDER BY created_at DESC");
  });
}

std::int64_t ANPRDatabase::add_watchlist(const std::string& plate, const std::string& label) const {
  std::string stored_plate = pycompat::strip(pycompat::upper(plate));
  std::string stored_label = pycompat::strip(label);
  std::string created_at = pycompat::now_iso_local();
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                {stored_plate, stored_label, created_at});
    conn.commit();
    return conn.last_insert_rowid();
  });
}

bool ANPRDatabase::remove_watchlist(std::int64_t watchlist_id) const {
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    auto changed = conn.change("DELETE FROM watchlist WHERE id = ?", {watchlist_id});
    conn.commit();
    return changed > 0;
  });
}

std::vector<ordered_json> ANPRDatabase::check_watchlist(const std::vector<std::string>& plates) const {
  if (plates.empty()) return {};
  return match_watchlist(plates, watchlist_rows());
}

std::vector<ordered_json> ANPRDatabase::watchlist_rows() const {
  return sql::with_connection(db_path_.string(),
                              [](sql::Connection& conn) { return conn.query("SELECT * FROM watchlist"); });
}

std::vector<ordered_json> ANPRDatabase::match_watchlist(const std::vector<std::string>& plates,
                                                        const std::vector<ordered_json>& entries) {
  std::vector<std::string> entry_texts;
  entry_texts.reserve(entries.size());
  for (const auto& entry : entries) {
    const ordered_json& plate = entry.at("plate");
    entry_texts.push_back(plate.is_string() ? normalise_plate(plate.get<std::string>()) : "");
  }
  std::vector<ordered_json> hits;
  for (const auto& detected : plates) {
    std::string text = normalise_plate(detected);
    // An empty text is contained in every text: a blank reading or an entry of only
    // hyphens would otherwise match everything and flood the alerts.
    if (text.empty()) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& watched = entry_texts[i];
      if (watched.empty()) continue;
      if (text.find(watched) != std::string::npos || watched.find(text) != std::string::npos) {
        hits.push_back(make_hit(detected, entries[i]));
      }
    }
  }
  return hits;
}

std::int64_t ANPRDatabase::add_alert(const std::string& plate, const std::string& label,
                                     std::optional<std::int64_t> detection_id, double confidence) const {
  std::string timestamp = pycompat::now_iso_local();
  sql::Params params{timestamp, plate, label, nullptr, confidence};
  if (detection_id) params[3] = *detection_id;
  return sql::with_write_connection(db_path_.string(), [&](sql::Connection& conn) {
    conn.change(
        "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
        "VALUES (?, ?, ?, ?, ?)",
        params);
    conn.commit();
    return conn.last_insert_rowid();
  });
}

std::vector<ordered_json> ANPRDatabase::get_alerts(std::int64_t limit) const {
  return sql::with_connection(db_path_.string(), [&](sql::Connection& conn) {
    return conn.query("SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?", {limit});
  });
}

std::int64_t ANPRDatabase::get_alert_count(bool unread_only) const {
  const char* statement =
      unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0" : "SELECT COUNT(*) as cnt FROM alerts";
  auto rows = sql::with_connection(db_path_.string(), [&](sql::Connection& conn) { return conn.query(statement); });
  const ordered_json& cnt = rows.at(0).at("cnt");
  return cnt.is_number() ? cnt.get<std::int64_t>() : 0;
}

std::int64_t ANPRDatabase::mark_alerts_read() const {
  return sql::with_write_connection(db_path_.string(), [](sql::Connection& conn) {
    auto changed = conn.change("UPDATE alerts SET is_read = 1 WHERE is_read = 0");
    conn.commit();
    return changed;
  });
}

AlertsByDetection ANPRDatabase::get_alerts_for_detections(const std::vector<std::int64_t>& detection_ids) const {
  if (detection_ids.empty()) return {};
  std::string statement =
      "SELECT * FROM alerts WHERE detection_id IN (" + internal::placeholders(detection_ids.size()) + ")";
  sql::Params params(detection_ids.begin(), detection_ids.end());
  auto rows =
      sql::with_connection(db_path_.string(), [&](sql::Connection& conn) { return conn.query(statement, params); });
  AlertsByDetection grouped;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (auto& row : rows) {
    const ordered_json& id = row.at("detection_id");
    if (!id.is_number_integer()) continue;  // IN with integer parameters matches integers only
    auto key = id.get<std::int64_t>();
    auto [it, inserted] = group_of.try_emplace(key, grouped.size());
    if (inserted) grouped.emplace_back(key, std::vector<ordered_json>{});
    grouped[it->second].second.push_back(std::move(row));
  }
  return grouped;
}

}  // namespace vantoria::records
