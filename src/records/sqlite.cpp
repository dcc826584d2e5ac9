#include "records/sqlite.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "common/files.hpp"

namespace vantoria::records::sql {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

ordered_json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      std::vector<std::uint8_t> bytes(data, data + sqlite3_column_bytes(stmt, i));
      return ordered_json::binary(std::move(bytes));
    }
    default: return nullptr;
  }
}

// The file as a URI that opens it read-only and immutable; every byte of the path that could
// mean something in a URI is percent-encoded.
std::string immutable_uri(const std::string& path) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  std::string uri = "file:";
  for (unsigned char c : ec ? path : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      uri += buf;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Connection::Connection(const std::string& path) {
  // Builds of SQLite that read URIs by default take "file:..." as one; "./" keeps it a name.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    setup();
  } catch (const DatabaseError& e) {
    // A log-mode file on a read-only file system without its shared-memory file: SQLite can
    // read it only when told that nothing changes it.
    const bool read_only = sqlite3_db_readonly(db_, "main") == 1;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (!read_only || e.primary_code() != SQLITE_CANTOPEN) throw;
    open(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    try {
      setup();
    } catch (...) {
      sqlite3_close_v2(db_);
      throw;
    }
  }
}

void Connection::open(const std::string& name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(code, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

void Connection::setup() {
  // Per connection, not stored in the file; in rollback-journal mode it would weaken the
  // journal, so it is only set once the file is in write-ahead-log mode.
  if (query("PRAGMA journal_mode").at(0).at("journal_mode") == "wal") execute("PRAGMA synchronous=NORMAL");
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail() const {
  const int code = sqlite3_extended_errcode(db_);
  // A full disk met while writing the log or its index is reported as "disk I/O error":
  // say what happened, as SQLite does when it sees the full disk itself.
  if ((code & 0xff) == SQLITE_IOERR && (sqlite3_system_errno(db_) == ENOSPC || sqlite3_system_errno(db_) == EDQUOT)) {
    throw DatabaseError(SQLITE_FULL, sqlite3_errstr(SQLITE_FULL));
  }
  throw DatabaseError(code, sqlite3_errmsg(db_));
}

template <class RowFn>
void Connection::run(std::string_view sql, const Params& params, RowFn&& on_row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    fail();
  }
  StatementPtr stmt(raw);
  if (!stmt) return;  // only white space or a comment
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt.get(), index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt.get(), index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt.get(), index, v);
          } else {
            return sqlite3_bind_text64(stmt.get(), index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) fail();
  }
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail();
    on_row(stmt.get());
  }
}

void Connection::execute(std::string_view sql, const Params& params) {
  run(sql, params, [](sqlite3_stmt*) {});
}

std::vector<ordered_json> Connection::query(std::string_view sql, const Params& params) {
  std::vector<ordered_json> rows;
  std::vector<std::string> names;
  run(sql, params, [&](sqlite3_stmt* stmt) {
    int n = sqlite3_column_count(stmt);
    if (names.empty()) {
      for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
    }
    ordered_json row = ordered_json::object();
    for (int i = 0; i < n; ++i) row[names[static_cast<std::size_t>(i)]] = column_value(stmt, i);
    rows.push_back(std::move(row));
  });
  return rows;
}

std::int64_t Connection::change(std::string_view sql, const Params& params) {
  if (!in_transaction()) begin_write();
  execute(sql, params);
  return sqlite3_changes64(db_);
}

// SQLite answers a busy lock at once, without calling the busy handler, where waiting could
// deadlock; the begin and the commit are retried here until the time-out instead.
template <class Step>
void Connection::retry_busy(Step&& step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      step();
      return;
    } catch (const DatabaseError& e) {
      if (e.primary_code() != SQLITE_BUSY || std::chrono::steady_clock::now() + pause > deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Connection::begin_write() {
  retry_busy([&] { execute("BEGIN IMMEDIATE"); });
}

bool Connection::try_begin_write() {
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return rc == SQLITE_OK;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::commit() {
  if (in_transaction()) retry_busy([&] { execute("COMMIT"); });
}

void Connection::rollback() noexcept {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

ConnectionPool::ConnectionPool(std::string path) : path_(std::move(path)), owner_pid_(::getpid()) {}

ConnectionPool::~ConnectionPool() { forget_if_forked(); }

// Connections inherited through fork() belong to the parent: closing them here could undo its
// locks, so they are let go without a close.
void ConnectionPool::forget_if_forked() {
  if (owner_pid_ == ::getpid()) return;
  for (auto& conn : idle_readers_) static_cast<void>(conn.release());
  idle_readers_.clear();
  static_cast<void>(idle_writer_.release());
  owner_pid_ = ::getpid();
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::unique_ptr<Connection> conn, std::unique_lock<std::mutex> turn)
    : pool_(&pool), conn_(std::move(conn)), turn_(std::move(turn)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), turn_(std::move(other.turn_)), keep_(other.keep_) {}

ConnectionPool::Lease::~Lease() {
  if (conn_ == nullptr) return;
  if (keep_) {
    pool_->give_back(std::move(conn_), turn_.owns_lock());
  } else {
    conn_.reset();
  }
}

ConnectionPool::Lease ConnectionPool::reader() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    forget_if_forked();
    if (!idle_readers_.empty()) {
      conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
    }
  }
  if (conn == nullptr) conn = std::make_unique<Connection>(path_);
  return Lease(*this, std::move(conn), {});
}

ConnectionPool::Lease ConnectionPool::writer() {
  // Keyed by the file's path, so two stores on one file in this process also take turns.
  std::unique_lock<std::mutex> turn = files::lock_target(path_);
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    forget_if_forked();
    conn = std::move(idle_writer_);
  }
  if (conn == nullptr) conn = std::make_unique<Connection>(path_);
  return Lease(*this, std::move(conn), std::move(turn));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, bool writer) noexcept {
  // Readers beyond this stay open no longer than their operation.
  constexpr std::size_t kMaxIdleReaders = 8;
  std::lock_guard lock(mutex_);
  if (owner_pid_ != ::getpid()) {
    static_cast<void>(conn.release());
    return;
  }
  if (writer) {
    idle_writer_ = std::move(conn);
  } else if (idle_readers_.size() < kMaxIdleReaders) {
    try {
      idle_readers_.push_back(std::move(conn));
    } catch (...) {
    }
  }
}

std::optional<std::string> ConnectionPool::write_failure() {
  {
    std::lock_guard lock(mutex_);
    if (!write_failure_) return std::nullopt;
  }
  // The lock or the fault may have gone since: a write lock taken and given back at once says so.
  try {
    auto lease = reader();
    if (lease->try_begin_write()) {
      lease->rollback();
      note_write(std::nullopt);
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  return write_failure_;
}

void ConnectionPool::note_write(const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex_);
  write_failure_ = failure;
}

}  // namespace vantoria::records::sql
