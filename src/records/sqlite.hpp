#pragma once

// A thin owner of one SQLite connection: positional parameters only, rows read by column
// name into ordered_json, failures thrown as DatabaseError with SQLite's own message.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "records/database_error.hpp"

struct sqlite3;

namespace vantoria::records::sql {

using ordered_json = nlohmann::ordered_json;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Params = std::vector<Value>;

// Milliseconds a statement waits for another connection's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Opens the file for reading and writing, creating it when missing; a plain file name,
  // never a URI.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A schema statement or a query: runs without opening a transaction.
  void execute(std::string_view sql, const Params& params = {});
  // Rows as objects keyed by the column names SQLite reports, in column order.
  std::vector<ordered_json> query(std::string_view sql, const Params& params = {});
  // A data-changing statement. A write transaction is begun first when none is open, so the
  // caller's commit or rollback decides its fate. Returns the number of rows changed.
  std::int64_t change(std::string_view sql, const Params& params = {});
  // BEGIN IMMEDIATE: takes the write lock now, so two writers never both hold a read lock and
  // wait for each other. A busy database is retried until the time-out.
  void begin_write();

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Nothing happens when no transaction is open. A busy database is retried until the time-out.
  void commit();
  void rollback() noexcept;

 private:
  template <class RowFn>
  void run(std::string_view sql, const Params& params, RowFn&& on_row);
  [[noreturn]] void fail() const;
  template <class Step>
  void retry_busy(Step&& step);

  sqlite3* db_ = nullptr;
};

// One operation's connection scope: commits when body returns, rolls back and rethrows when
// it throws (a failing final commit is rolled back and its error thrown). The connection is
// closed when the scope ends.
template <class Body>
auto with_connection(const std::string& path, Body&& body) {
  Connection conn(path);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body, Connection&>>) {
      body(conn);
      conn.commit();
    } else {
      auto result = body(conn);
      conn.commit();
      return result;
    }
  } catch (...) {
    conn.rollback();
    throw;
  }
}

// Writers of one database file queue here, across threads and processes: a blocking flock on
// a lock file beside the database, so each waits its turn instead of polling SQLite's lock,
// where a busy writer can lose every race for longer than the time-out. Where the lock file
// cannot be made (a read-only folder), SQLite's own locking alone applies.
class WriterTurn {
 public:
  explicit WriterTurn(const std::string& db_path);
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  std::unique_lock<std::mutex> in_process_;
  int fd_ = -1;
};

// The same for an operation that writes: it waits for its writer's turn, and the transaction
// begins with SQLite's write lock held.
template <class Body>
auto with_write_connection(const std::string& path, Body&& body) {
  WriterTurn turn(path);
  return with_connection(path, [&](Connection& conn) {
    conn.begin_write();
    return body(conn);
  });
}

}  // namespace vantoria::records::sql
