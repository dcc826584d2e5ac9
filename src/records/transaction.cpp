/*
 * Groups several writes into one transaction that is either committed whole or leaves nothing
 * behind. begin_write waits for the pool's writer turn and SQLite's write lock, then hands out an
 * object whose writes all run through guarded, which ends the transaction at the first
 * DatabaseError. Dropping the object uncommitted rolls it back. The writer lease lives as long as
 * the object, so other writers to the same file in this process wait until it is destroyed, not
 * just until it commits.
 */
#include <utility>

#include "common/errors.hpp"
#include "records/database.hpp"
#include "records/internal.hpp"
#include "records/sqlite.hpp"

namespace vantoria::records {

struct ANPRDatabase::WriteTransaction::State {
  // Declared before the lease and so destroyed after it: the lease's destructor still calls into
  // the pool.
  std::shared_ptr<sql::ConnectionPool> pool;
  std::shared_ptr<internal::WatchlistCache> watchlist;
  sql::ConnectionPool::Lease lease;
  bool open = true;

  // A failed statement ends the transaction: nothing of it is kept.
  void fail(const DatabaseError& e) noexcept {
    lease->rollback();
    if (e.primary_code() != sql::kBusyCode) lease.discard();
    open = false;
    // Copying the message can throw, and nothing may leave a noexcept function.
    try {
      pool->note_write(std::string(e.what()));
    } catch (...) {
    }
  }
};

ANPRDatabase::WriteTransaction::WriteTransaction(std::unique_ptr<State> state) : state_(std::move(state)) {}

ANPRDatabase::WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;

// A moved-from object has a null state. The rollback runs before the lease ends, so the connection
// goes back without an open transaction.
ANPRDatabase::WriteTransaction::~WriteTransaction() {
  if (state_ != nullptr && state_->open) state_->lease->rollback();
}

// Exceptions other than DatabaseError pass through and leave the transaction open for further
// calls.
template <class Step>
auto ANPRDatabase::WriteTransaction::guarded(Step&& step) {
  if (!state_->open) throw RuntimeError("the write transaction has ended");
  try {
    return step(*state_->lease);
  } catch (const DatabaseError& e) {
    state_->fail(e);
    throw;
  }
}

ANPRDatabase::WriteTransaction ANPRDatabase::begin_write() const {
  auto state =
      std::make_unique<WriteTransaction::State>(WriteTransaction::State{pool_, watchlist_, pool_->writer(), true});
  try {
    state->lease->begin_write();
  } catch (const DatabaseError& e) {
    state->fail(e);
    throw;
  }
  return WriteTransaction(std::move(state));
}

std::optional<std::string> ANPRDatabase::write_failure() const { return pool_->write_failure(); }

std::int64_t ANPRDatabase::WriteTransaction::add_detection(const NewDetection& detection) {
  return guarded([&](sql::Connection& conn) { return internal::insert_detection(conn, detection); });
}

void ANPRDatabase::WriteTransaction::update_image_paths(std::int64_t detection_id,
                                                        const std::optional<std::string>& image_path,
                                                        const std::optional<std::string>& thumbnail_path) {
  guarded([&](sql::Connection& conn) { internal::set_image_paths(conn, detection_id, image_path, thumbnail_path); });
}

void ANPRDatabase::WriteTransaction::update_mmc_data(std::int64_t detection_id, const ordered_json& mmc_data) {
  guarded([&](sql::Connection& conn) { internal::set_mmc_data(conn, detection_id, mmc_data); });
}

std::vector<ordered_json> ANPRDatabase::WriteTransaction::check_watchlist(const std::vector<std::string>& plates) {
  if (plates.empty()) return {};
  return guarded([&](sql::Connection& conn) { return internal::check_watchlist(conn, *state_->watchlist, plates); });
}

std::int64_t ANPRDatabase::WriteTransaction::add_alert(const std::string& plate, const std::string& label,
                                                       std::optional<std::int64_t> detection_id, double confidence) {
  return guarded(
      [&](sql::Connection& conn) { return internal::insert_alert(conn, plate, label, detection_id, confidence); });
}

void ANPRDatabase::WriteTransaction::commit() {
  // A failed commit is rolled back and noted by guarded, and the lines below are then skipped.
  guarded([&](sql::Connection& conn) { conn.commit(); });
  state_->open = false;
  state_->pool->note_write(std::nullopt);
}

}  // namespace vantoria::records
