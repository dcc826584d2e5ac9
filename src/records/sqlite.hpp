#pragma once

// A thin owner of one SQLite connection: positional parameters only, rows read by column
// name into ordered_json, failures thrown as DatabaseError with SQLite's own message.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/database_error.hpp"

struct sqlite3;

namespace vantoria::records::sql {

using ordered_json = nlohmann::ordered_json;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Params = std::vector<Value>;

// Milliseconds a statement waits for another connection's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;
// SQLite's primary code for a lock that another connection holds.
inline constexpr int kBusyCode = 5;

class Connection {
 public:
  // Opens the file for reading and writing, creating it when missing; a plain file name,
  // never a URI. A file that the system lets us only read is opened for reading (as unchanging,
  // when its log's shared-memory file is missing and cannot be made). A commit
  // in write-ahead-log mode is durable against a crash of the process without waiting for
  // the disk; only a power cut can take the last commits back (synchronous=NORMAL).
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
  // BEGIN IMMEDIATE without waiting: false when another connection holds the write lock.
  bool try_begin_write();

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Nothing happens when no transaction is open. A busy database is retried until the time-out.
  void commit();
  void rollback() noexcept;

 private:
  void open(const std::string& name, int flags);
  void setup();
  template <class RowFn>
  void run(std::string_view sql, const Params& params, RowFn&& on_row);
  [[noreturn]] void fail() const;
  template <class Step>
  void retry_busy(Step&& step);

  sqlite3* db_ = nullptr;
};

// Connections to one database file, kept open for the owner's life: one writer connection,
// whose turn threads of this process take in order (so they never race for SQLite's lock), and
// reader connections reused across operations. A connection that met an error other than a busy
// lock is closed instead of reused. A process made by fork() opens its own connections.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::string path);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& path() const noexcept { return path_; }

  // A connection lent for one operation; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_.get(); }
    // The connection is closed instead of going back to the pool.
    void discard() noexcept { keep_ = false; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool& pool, std::unique_ptr<Connection> conn, std::unique_lock<std::mutex> turn);
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
    std::unique_lock<std::mutex> turn_;  // held by the writer's lease only
    bool keep_ = true;
  };

  Lease reader();
  // Waits for this process's writer turn; the connection holds no transaction yet.
  Lease writer();

  // The message of the last write that failed, while no write has succeeded since and the
  // write lock cannot be taken now.
  std::optional<std::string> write_failure();
  void note_write(const std::optional<std::string>& failure);

 private:
  void give_back(std::unique_ptr<Connection> conn, bool writer) noexcept;
  void forget_if_forked();

  const std::string path_;
  std::mutex mutex_;  // guards the members below
  std::vector<std::unique_ptr<Connection>> idle_readers_;
  std::unique_ptr<Connection> idle_writer_;
  int owner_pid_;
  std::optional<std::string> write_failure_;
};

// One read operation on a pooled connection; the connection goes back when the body returns.
template <class Body>
auto with_reader(ConnectionPool& pool, Body&& body) {
  auto lease = pool.reader();
  try {
    return body(*lease);
  } catch (const DatabaseError& e) {
    lease->rollback();
    if (e.primary_code() != kBusyCode) lease.discard();
    throw;
  } catch (...) {
    lease->rollback();
    throw;
  }
}

// One write operation on the writer connection: its transaction begins with SQLite's write lock
// held, commits when body returns, and rolls back and rethrows when body throws (a failing final
// commit is rolled back and its error thrown). The pool keeps the outcome for health reports.
template <class Body>
auto with_writer(ConnectionPool& pool, Body&& body) {
  auto lease = pool.writer();
  try {
    lease->begin_write();
    if constexpr (std::is_void_v<std::invoke_result_t<Body, Connection&>>) {
      body(*lease);
      lease->commit();
      pool.note_write(std::nullopt);
    } else {
      auto result = body(*lease);
      lease->commit();
      pool.note_write(std::nullopt);
      return result;
    }
  } catch (const DatabaseError& e) {
    lease->rollback();
    if (e.primary_code() != kBusyCode) lease.discard();
    pool.note_write(std::string(e.what()));
    throw;
  } catch (...) {
    lease->rollback();
    throw;
  }
}

}  // namespace vantoria::records::sql
