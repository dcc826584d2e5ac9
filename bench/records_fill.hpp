/*
 * Writes benchmark rows straight into an existing SQLite file over a separate connection, so the
 * tables must be there before fill is called. Times are counted back from the current moment and
 * formatted by local_iso, while the other varying detection values come from a generator with a
 * fixed seed; the dates therefore move from run to run. Both tables are filled inside one
 * transaction. Every open, prepare, step and exec goes through check, which ends the process on
 * failure, so a partly filled history is never committed.
 */
#pragma once
// The stored history the records benchmarks share: 100,000 detections shaped as the server
// stores them (0 to 2 plates, some with vehicle attributes) and 200 watched plates.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include <sqlite3.h>

#include "common/json_text.hpp"
#include "records/database.hpp"

namespace vantoria::bench {

using records::ordered_json;

inline constexpr int kDetections = 100000;
inline constexpr int kSpacingSec = 60;  // one detection a minute: about 69 days of history
inline constexpr int kWatched = 200;

// Formats a time in the local zone without an offset. A zero micros drops the fraction altogether,
// while 4200 is padded to six digits and gives ".004200".
inline std::string local_iso(std::time_t t, int micros) {
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06d", micros);
    out += buf;
  }
  return out;
}

// Accepts SQLITE_OK, which open, prepare and exec return, and SQLITE_DONE, which a finished INSERT
// step returns. Any other code, a returned row included, counts as an error.
inline void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Rows shaped as the server stores them, written in one transaction (the store itself would
// commit each one).
inline void fill(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* stmt = nullptr;
  // Thirteen columns but twelve parameters: success is the literal 1, so parameters 11 and 12
  // belong to mmc_data and detection_confidences.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO detections (timestamp, num_plates, plates, confidences, "
                           "bboxes, processing_time, detector_time, ocr_time, image_path, "
                           "thumbnail_path, success, mmc_data, detection_confidences) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
                           -1, &stmt, nullptr),
        db);
  std::mt19937 rng(7);
  const char* colours[] = {"Red", "Blue", "White", "Black", "Silver", "Dark Red"};
  const char* makes[] = {"Ford", "Toyota", "Citro\u00ebn", "Volvo", "Skoda"};
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < kDetections; ++i) {
    int plates_n = static_cast<int>(rng() % 3);  // 0, 1 or 2 plates
    ordered_json plates = ordered_json::array(), confs = ordered_json::array(), boxes = ordered_json::array(),
                 det = ordered_json::array(), per_plate = ordered_json::array();
    for (int p = 0; p < plates_n; ++p) {
      char plate[16];
      // Two letters and four digits, such as "QK0042"; with the terminator that takes 7 of the 16
      // bytes.
      std::snprintf(plate, sizeof plate, "%c%c%04u", 'A' + static_cast<int>(rng() % 26),
                    'A' + static_cast<int>(rng() % 26), static_cast<unsigned>(rng() % 5000));
      plates.push_back(plate);
      // Ranges from 50 to 99, so a search for at least 95 finds about one plate in ten.
      confs.push_back(static_cast<int>(50 + rng() % 50));
      boxes.push_back(ordered_json::array({100, 200, 260, 240}));
      det.push_back(static_cast<int>(60 + rng() % 40));
      ordered_json attrs = ordered_json::object();
      attrs["mmc_make"] = makes[rng() % 5];
      attrs["mmc_make_conf"] = 0.8;
      attrs["mmc_color"] = colours[rng() % 6];
      attrs["mmc_plate_nation"] = "DE";
      per_plate.push_back(attrs);
    }
    std::string ts =
        local_iso(now - static_cast<std::time_t>(kDetections - i) * kSpacingSec, static_cast<int>(rng() % 1000000));
    std::string texts[] = {json::dumps(plates), json::dumps(confs), json::dumps(boxes)};
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind. The JSON bound to parameters 11
    // and 12 needs this, since those temporary strings are gone before the step runs.
    sqlite3_bind_text(stmt, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, plates_n);
    for (int k = 0; k < 3; ++k) sqlite3_bind_text(stmt, 3 + k, texts[k].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 6, 0.05 + (rng() % 100) / 1000.0);
    sqlite3_bind_double(stmt, 7, 0.02);
    sqlite3_bind_double(stmt, 8, 0.01);
    std::string image = "det_" + std::to_string(i + 1) + ".jpg";
    std::string thumb = "thumb_" + std::to_string(i + 1) + ".jpg";
    sqlite3_bind_text(stmt, 9, image.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 10, thumb.c_str(), -1, SQLITE_TRANSIENT);
    // About three in ten detections with plates carry vehicle attributes, or roughly a fifth of
    // all rows. No random number is drawn here for a row without plates.
    if (plates_n > 0 && rng() % 10 < 3) {
      ordered_json mmc = {{"meta", {{"mmc_backend", "local"}}}, {"per_plate", per_plate}};
      sqlite3_bind_text(stmt, 11, json::dumps(mmc).c_str(), -1, SQLITE_TRANSIENT);
    } else {
      // Has to be bound explicitly, because sqlite3_reset keeps earlier bindings and the previous
      // row's attributes would otherwise be stored again.
      sqlite3_bind_null(stmt, 11);
    }
    if (plates_n > 0) {
      sqlite3_bind_text(stmt, 12, json::dumps(det).c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 12);
    }
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  // The handle is reused for the second statement, so the first one must be released before it is
  // overwritten.
  sqlite3_finalize(stmt);
  // Watched plates.
  check(sqlite3_prepare_v2(db, "INSERT INTO watchlist (plate, label, created_at) VALUES (?, 'bench', ?)", -1, &stmt,
                           nullptr),
        db);
  for (int i = 0; i < kWatched; ++i) {
    char plate[16];
    // The three-digit index alone keeps the plates distinct; i = 150 gives "W150-53".
    std::snprintf(plate, sizeof plate, "W%03d-%02d", i, i % 97);
    // One second apart in ascending order, from 200 seconds ago to 1 second ago.
    std::string created = local_iso(now - kWatched + i, 0);
    sqlite3_bind_text(stmt, 1, plate, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  // Until this succeeds, other connections to the file see none of the rows.
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

}  // namespace vantoria::bench
