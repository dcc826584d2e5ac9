#pragma once
// The health monitor: a background thread that checks every `interval` seconds that the detector
// and the reader are loaded, counts failed checks in a row and reloads the models when the count
// reaches `max_failures`.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/server_config.hpp"
#include "server/state.hpp"

namespace vantoria::server {

// Holds the model reload lock with the in-progress flag set, for as long as it lives; the flag
// is cleared before the lock is released, on every way out.
class ModelReloadGuard {
 public:
  explicit ModelReloadGuard(ServerState& state);
  ~ModelReloadGuard();
  ModelReloadGuard(const ModelReloadGuard&) = delete;
  ModelReloadGuard& operator=(const ModelReloadGuard&) = delete;

 private:
  ServerState& state_;
  std::unique_lock<std::recursive_mutex> lock_;
};

class HealthMonitor final : public HealthMonitorRole, public std::enable_shared_from_this<HealthMonitor> {
 public:
  // Reloads read the context's configuration as it is at the time, so model names changed in
  // memory reach them; the running thread keeps the context alive. `float_form`: the interval
  // was configured as a float and is shown as one (30.0).
  explicit HealthMonitor(const std::shared_ptr<ServerContext>& ctx, double interval = config::kDefaultHealthInterval,
                         int max_failures = config::kDefaultHealthMaxFailures, bool float_form = false);
  ~HealthMonitor() override;

  // Starts the thread (the monitor must be owned by a shared_ptr) and logs the start line.
  void start() override;
  // Ends the wait at once; during a reload waits at most 5 seconds, then leaves the thread to
  // finish on its own.
  void stop() override;
  // The HealthCheckRecord: 8 keys in order; changes nothing.
  ordered_json check() override;

  double interval() const { return interval_; }
  int max_failures() const { return max_failures_; }
  int consecutive_failures() const { return consecutive_failures_.load(); }

 private:
  void _run();
  void _reload_models();
  void _reload_models_locked();

  ServerContext& ctx_;
  std::weak_ptr<ServerContext> owner_;  // held by the thread while it runs
  const double interval_;
  const int max_failures_;
  const bool float_form_;
  std::atomic<int> consecutive_failures_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace vantoria::server
