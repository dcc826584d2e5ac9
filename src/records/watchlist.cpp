/*
 * Keeps the watchlist and the alerts raised from it, and matches plate readings against the list.
 * Both sides of a match are normalised first, and the normalised entries are cached in a
 * WatchlistCache that is reloaded when the row count or highest id of the table changes. The
 * helpers in internal work on a connection the caller supplies, so they can run inside a longer
 * write transaction as well as inside the single operations here, which borrow a connection
 * through with_reader or with_writer.
 */
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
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

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "Ä1" is
// three bytes but counts as 2.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Reports the reading as it came in and the plate as it is stored, not the normalised texts that
// were compared.
ordered_json make_hit(const std::string& detected, const ordered_json& entry) {
  ordered_json hit = ordered_json::object();
  hit["detected_plate"] = detected;
  hit["watchlist_plate"] = entry.at("plate");
  hit["label"] = entry.at("label");
  hit["watchlist_id"] = entry.at("id");
  return hit;
}

// A hit needs only that one text contains the other, so partial readings count: "b-12" becomes
// "B12" and hits an entry "AB 12 CD", compared as "AB12CD". One reading can hit several entries,
// and a reading given twice yields its hits twice. Hits follow the order of the plates, then that
// of the entries.
std::vector<ordered_json> match(const std::vector<std::string>& plates,
                                const std::vector<internal::WatchEntry>& entries) {
  std::vector<ordered_json> hits;
  for (const auto& detected : plates) {
    std::string text = normalise_plate(detected);
    // An empty text is contained in every text: a blank reading or an entry of only
    // hyphens would otherwise match everything and flood the alerts.
    if (text.empty()) continue;
    for (const auto& entry : entries) {
      const std::string& watched = entry.normalised;
      if (watched.empty()) continue;
      if (text.find(watched) != std::string::npos || watched.find(text) != std::string::npos) {
        hits.push_back(make_hit(detected, entry.row));
      }
    }
  }
  return hits;
}

// A plate that is not text gets an empty normalised form, which match skips.
internal::WatchEntry watch_entry(ordered_json row) {
  const ordered_json& plate = row.at("plate");
  std::string normalised = plate.is_string() ? normalise_plate(plate.get<std::string>()) : "";
  // plate refers into row, so it must not be read once row has been moved.
  return {std::move(row), std::move(normalised)};
}

}  // namespace

namespace internal {

// Returns a shared snapshot: a later reload puts a new list in the cache and leaves the one a
// caller still holds untouched.
std::shared_ptr<const std::vector<WatchEntry>> WatchlistCache::current(sql::Connection& conn) {
  // Entries are only ever added (with a new, higher id) or removed, so the count and the
  // highest id change whenever the list does.
  const ordered_json key = conn.query("SELECT COUNT(*) AS n, MAX(id) AS m FROM watchlist").at(0);
  const std::int64_t count = key.at("n").get<std::int64_t>();
  // MAX(id) is null on an empty table, which is kept as 0.
  const std::int64_t max_id = key.at("m").is_number_integer() ? key.at("m").get<std::int64_t>() : 0;
  {
    std::lock_guard lock(mutex);
    // The pointer is null only until the first load; an empty watchlist is cached as an empty list
    // and is not read again each time.
    if (entries != nullptr && count == count_ && max_id == max_id_) return entries;
  }
  // The mutex is not held during the query, so two threads may both load the list and the later
  // one stays. The key was read before the rows: if it was (3, 7) and a row with id 8 came in
  // between, the next call sees (4, 8) and loads again.
  auto fresh = std::make_shared<std::vector<WatchEntry>>();
  for (auto& row : conn.query("SELECT * FROM watchlist")) fresh->push_back(watch_entry(std::move(row)));
  std::lock_guard lock(mutex);
  entries = fresh;
  count_ = count;
  max_id_ = max_id;
  return fresh;
}

std::vector<ordered_json> check_watchlist(sql::Connection& conn, WatchlistCache& cache,
                                          const std::vector<std::string>& plates) {
  if (plates.empty()) return {};
  return match(plates, *cache.current(conn));
}

// Leaves the commit to the caller. The row id must be read on the same connection, before another
// insert there replaces it.
std::int64_t insert_alert(sql::Connection& conn, const std::string& plate, const std::string& label,
                          std::optional<std::int64_t> detection_id, double confidence) {
  std::string timestamp = pycompat::now_iso_local();
  sql::Params params{timestamp, plate, label, nullptr, confidence};
  // Without a detection the fourth parameter stays null and is stored as NULL.
  if (detection_id) params[3] = *detection_id;
  conn.change(
      "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
      "VALUES (?, ?, ?, ?, ?)",
      params);
  return conn.last_insert_rowid();
}

}  // namespace internal

std::vector<ordered_json> ANPRDatabase::get_watchlist() const {
  return sql::with_reader(
      *pool_, [](sql::Connection& conn) { return conn.query("SELECT * FROM watchlist ORDER BY created_at DESC"); });
}

// The plate is stored upper-cased and trimmed but keeps its inner spaces and hyphens; those are
// dropped only for matching. Lengths are checked on the trimmed texts, before the writer turn is
// taken, so an overlong text never waits for a lock.
std::int64_t ANPRDatabase::add_watchlist(const std::string& plate, const std::string& label) const {
  std::string stored_plate = pycompat::strip(pycompat::upper(plate));
  std::string stored_label = pycompat::strip(label);
  if (code_points(stored_plate) > kMaxWatchlistPlate) {
    throw ValueError("Plate text is too long (at most " + std::to_string(kMaxWatchlistPlate) + " characters)");
  }
  if (code_points(stored_label) > kMaxWatchlistLabel) {
    throw ValueError("Label is too long (at most " + std::to_string(kMaxWatchlistLabel) + " characters)");
  }
  std::string created_at = pycompat::now_iso_local();
  return sql::with_writer(*pool_, [&](sql::Connection& conn) {
    // Counted inside the write transaction, so two callers cannot both see the last free place and
    // take it. The ValueError rolls back without being noted as a write failure, since with_writer
    // notes only a DatabaseError.
    const auto count = conn.query("SELECT COUNT(*) AS n FROM watchlist").at(0).at("n").get<std::int64_t>();
    if (count >= kMaxWatchlistEntries) {
      throw ValueError("The watchlist is full (at most " + std::to_string(kMaxWatchlistEntries) + " entries)");
    }
    conn.change("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                {stored_plate, stored_label, created_at});
    return conn.last_insert_rowid();
  });
}

// False when no entry has this id.
bool ANPRDatabase::remove_watchlist(std::int64_t watchlist_id) const {
  return sql::with_writer(*pool_, [&](sql::Connection& conn) {
    return conn.change("DELETE FROM watchlist WHERE id = ?", {watchlist_id}) > 0;
  });
}

std::vector<ordered_json> ANPRDatabase::check_watchlist(const std::vector<std::string>& plates) const {
  if (plates.empty()) return {};
  return sql::with_reader(*pool_,
                          [&](sql::Connection& conn) { return internal::check_watchlist(conn, *watchlist_, plates); });
}

std::vector<ordered_json> ANPRDatabase::watchlist_rows() const {
  const auto entries = sql::with_reader(*pool_, [&](sql::Connection& conn) { return watchlist_->current(conn); });
  std::vector<ordered_json> rows;
  rows.reserve(entries->size());
  for (const auto& entry : *entries) rows.push_back(entry.row);
  return rows;
}

// Works on rows the caller already has, without a connection or the cache. Each row needs a
// "plate"; "label" and "id" are looked up only on a hit, and a missing key throws.
std::vector<ordered_json> ANPRDatabase::match_watchlist(const std::vector<std::string>& plates,
                                                        const std::vector<ordered_json>& entries) {
  std::vector<internal::WatchEntry> normalised;
  normalised.reserve(entries.size());
  for (const auto& entry : entries) normalised.push_back(watch_entry(entry));
  return match(plates, normalised);
}

std::int64_t ANPRDatabase::add_alert(const std::string& plate, const std::string& label,
                                     std::optional<std::int64_t> detection_id, double confidence) const {
  return sql::with_writer(*pool_, [&](sql::Connection& conn) {
    return internal::insert_alert(conn, plate, label, detection_id, confidence);
  });
}

// SQLite takes a negative limit as no limit.
std::vector<ordered_json> ANPRDatabase::get_alerts(std::int64_t limit) const {
  return sql::with_reader(*pool_, [&](sql::Connection& conn) {
    return conn.query("SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?", {limit});
  });
}

std::int64_t ANPRDatabase::get_alert_count(bool unread_only) const {
  const char* statement =
      unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0" : "SELECT COUNT(*) as cnt FROM alerts";
  auto rows = sql::with_reader(*pool_, [&](sql::Connection& conn) { return conn.query(statement); });
  const ordered_json& cnt = rows.at(0).at("cnt");
  return cnt.is_number() ? cnt.get<std::int64_t>() : 0;
}

// The condition keeps alerts already read out of the returned count.
std::int64_t ANPRDatabase::mark_alerts_read() const {
  return sql::with_writer(
      *pool_, [](sql::Connection& conn) { return conn.change("UPDATE alerts SET is_read = 1 WHERE is_read = 0"); });
}

// Detections without alerts get no group. Groups stand in the order their first row comes: rows
// for 7, 3, 7 give 7 with two alerts, then 3 with one.
AlertsByDetection ANPRDatabase::get_alerts_for_detections(const std::vector<std::int64_t>& detection_ids) const {
  if (detection_ids.empty()) return {};
  std::string statement =
      "SELECT * FROM alerts WHERE detection_id IN (" + internal::placeholders(detection_ids.size()) + ")";
  sql::Params params(detection_ids.begin(), detection_ids.end());
  auto rows = sql::with_reader(*pool_, [&](sql::Connection& conn) { return conn.query(statement, params); });
  AlertsByDetection grouped;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (auto& row : rows) {
    const ordered_json& id = row.at("detection_id");
    if (!id.is_number_integer()) continue;  // IN with integer parameters matches integers only
    // Copied out of the row, because the row is moved into its group below.
    auto key = id.get<std::int64_t>();
    auto [it, inserted] = group_of.try_emplace(key, grouped.size());
    if (inserted) grouped.emplace_back(key, std::vector<ordered_json>{});
    grouped[it->second].second.push_back(std::move(row));
  }
  return grouped;
}

}  // namespace vantoria::records
