/*
 * Opens its own SQLite connection to a database file, so that a test can seed rows, run SQL and
 * read results back as text. One handle serves all the calls: inserting a detection builds a
 * statement and passes it to exec, while the single-value and column-name lookups go through rows.
 * The tables must already exist, since nothing here creates them.
 */
#pragma once

// Helpers for the records tests: a raw SQLite handle to look at or
// prepare a database file behind the store's back.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "support/test_files.hpp"

namespace vantoria::records::test_support {

using test::TempDir;

// Column values as text ("NULL" for null), row by row.
using Rows = std::vector<std::vector<std::string>>;

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawDb() { sqlite3_close(db_); }
  // Two copies would close the same handle twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }

  Rows rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    Rows out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        auto* text = sqlite3_column_text(stmt, i);
        // Numbers arrive converted to text, so a stored real 87 reads "87.0". The text is copied
        // because SQLite may reuse its buffer at the next step.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // A detection stamped with a chosen time; texts are stored as given (nullptr: NULL).
  void insert_detection(const char* timestamp, const char* plates, const char* confidences, int num_plates,
                        const char* mmc_data = nullptr, int success = 1, double processing_time = 0.5) {
    // %Q quotes a text, doubles the quotes inside it and writes a bare NULL for nullptr; %.17g
    // keeps a double exact.
    char* sql = sqlite3_mprintf(
        "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
        "processing_time, detector_time, ocr_time, success, mmc_data) "
        "VALUES (%Q, %d, %Q, %Q, '[]', %.17g, 0.1, 0.1, %d, %Q)",
        timestamp, num_plates, plates, confidences, processing_time, success, mmc_data);
    std::string text = sql;
    // Freed before exec, which may throw.
    sqlite3_free(sql);
    exec(text);
  }

  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> names;
    // Field 1 of a table_info row is the column's name.
    for (auto& row : rows("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
    return names;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vantoria::records::test_support
