/*
 * Runs a background thread that wakes once per interval, checks that both models are loaded, and
 * reloads them after enough failures in a row. make_health_monitor() settles the settings, start()
 * launches the thread and stop() ends it. mutex_ and cv_ carry the stop request to the thread and
 * the finished_ signal back. The model slots and the reload flag live in the server state, so a
 * reload started elsewhere through ModelReloadGuard makes the monitor skip its check.
 */
#include "server/health_monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "common/pycompat.hpp"
#include "server/lifecycle.hpp"

namespace vantoria::server {

namespace {

std::string seconds_text(double value) {
  // Whole values print without a fraction, so 30.0 gives "30"; the size bound keeps the cast
  // within the range of long long.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return pycompat::float_repr(value);
}

}  // namespace

// The lock is taken before the flag is set, and the destructor clears the flag before the lock_
// member is released, so the flag is true only while the lock is held.
ModelReloadGuard::ModelReloadGuard(ServerState& state) : state_(state), lock_(state.model_reload_lock) {
  state_.model_reload_in_progress.store(true);
}
ModelReloadGuard::~ModelReloadGuard() { state_.model_reload_in_progress.store(false); }

HealthMonitor::HealthMonitor(const std::shared_ptr<ServerContext>& ctx, double interval, int max_failures,
                             bool float_form)
    : ctx_(*ctx), owner_(ctx), interval_(interval), max_failures_(max_failures), float_form_(float_form) {}

HealthMonitor::~HealthMonitor() {
  if (!thread_.joinable()) return;
  // The thread holds the last reference when the monitor was dropped while it ran.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a joinable std::thread would terminate the
    // process.
    thread_.detach();
    return;
  }
  stop();
}

// The thread holds the monitor and the context, because ctx_ is a bare reference that would
// otherwise dangle. The monitor must already be owned by a shared_ptr, and start() must not be
// called again while thread_ is joinable, as assigning over it terminates the process.
void HealthMonitor::start() {
  thread_ = std::thread([self = shared_from_this(), keep = owner_.lock()] {
    pthread_setname_np(pthread_self(), "health-monitor");
    self->_run();
    std::lock_guard lock(self->mutex_);
    self->finished_ = true;
    self->cv_.notify_all();
  });
  ctx_.add_log(
      "Health monitor started (interval=" + (float_form_ ? pycompat::float_repr(interval_) : seconds_text(interval_)) +
      "s, max_failures=" + std::to_string(max_failures_) + ")");
}

void HealthMonitor::stop() {
  std::unique_lock lock(mutex_);
  stop_requested_ = true;
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // Waits on finished_ because std::thread has no timed join. The wait releases the mutex, which
  // the thread needs to set the flag.
  const bool ended = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return finished_; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // a long reload; the thread keeps the monitor alive until it ends
  }
}

// Healthy means that both models are present; the other values are only reported. The failure
// count is read here but changed by _run() and the reload.
ordered_json HealthMonitor::check() {
  const bool loaded = ctx_.state.detector.load() != nullptr && ctx_.state.ocr.load() != nullptr;
  ordered_json record = ordered_json::object();
  record["model_loaded"] = loaded;
  record["consecutive_failures"] = consecutive_failures_.load();
  record["uptime"] = pycompat::round_to(wall_clock_seconds() - ctx_.state.start_time, 2);
  record["requests_served"] = ctx_.state.request_count.load();
  record["errors"] = ctx_.state.error_count.load();
  rusage usage{};
  // ru_maxrss is the peak resident size, so memory_mb does not fall when memory is freed: 204800
  // KiB gives 200.0. If the call fails, both pid and memory_mb are absent from the record.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    record["pid"] = static_cast<std::int64_t>(getpid());
    // Linux reports kibibytes.
    record["memory_mb"] = pycompat::round_to(static_cast<double>(usage.ru_maxrss) / 1024.0, 1);
  }
  record["healthy"] = loaded;
  return record;
}

void HealthMonitor::_run() {
  const auto pause =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval_));
  // The wait comes first, so the first check runs one interval after the start, and a stop request
  // cuts the wait short. The lock ends with the inner block, so stop() is not blocked during a
  // check or a reload.
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, pause, [this] { return stop_requested_; })) return;
    }
    try {
      mmc_quota_exhausted(ctx_);  // clears a quota flag left from an earlier day
      // The models may be missing on purpose during a reload, so this round neither counts as a
      // failure nor resets the count.
      if (ctx_.state.model_reload_in_progress.load()) continue;
      const ordered_json record = check();
      if (record["healthy"].get<bool>()) {
        if (consecutive_failures_.load() > 0) ctx_.add_log("Health recovered", "success");
        consecutive_failures_.store(0);
        continue;
      }
      const int failures = consecutive_failures_.load() + 1;
      consecutive_failures_.store(failures);
      ctx_.add_log("Health check failed (" + std::to_string(failures) + "/" + std::to_string(max_failures_) +
                       "): model=" + (record["model_loaded"].get<bool>() ? "OK" : "MISSING"),
                   "warning");
      // With a maximum of 3, the third failure in a row starts a reload. If that fails, the count
      // stays, so the next round logs 4/3 and tries again.
      if (failures >= max_failures_) {
        ctx_.add_log("Max failures reached -- attempting model reload...", "error");
        _reload_models();
      }
    } catch (const std::exception& e) {
      ctx_.add_log(std::string("Health monitor error: ") + e.what(), "error");
    }
  }
}

void HealthMonitor::_reload_models() {
  try {
    ModelReloadGuard guard(ctx_.state);
    _reload_models_locked();
  } catch (const std::exception& e) {
    ctx_.add_log(std::string("Model reload error: ") + e.what(), "error");
  }
}

void HealthMonitor::_reload_models_locked() {
  try {
    // Both slots are emptied before loading, so a failed reload does not bring the previous models
    // back.
    ctx_.state.detector.store(nullptr);
    ctx_.state.ocr.store(nullptr);
    if (init_models(ctx_, ctx_.state.config.get())) {
      consecutive_failures_.store(0);
      ctx_.add_log("Model reload successful", "success");
    } else {
      ctx_.add_log("Model reload failed -- will retry next interval", "error");
    }
  } catch (const std::exception& e) {
    ctx_.add_log(std::string("Model reload exception: ") + e.what(), "error");
  }
}

std::shared_ptr<HealthMonitorRole> make_health_monitor(const std::shared_ptr<ServerContext>& ctx,
                                                       const config::HealthSection& health) {
  double interval = health.interval.get();
  const int max_failures = health.max_failures.get();
  bool float_form = health.interval_is_float;
  // Below a second the monitor would mostly compete with the requests it watches.
  if (!(interval >= 1.0)) {
    // The negated test also catches NaN, which a plain "interval < 1.0" would let through. An
    // interval of 0.5 becomes 1.0, while exactly 1.0 is kept without a warning.
    ctx->add_log("health.interval " + seconds_text(interval) + "s is below 1s -- using 1s", "warning");
    interval = 1.0;
    float_form = false;
  }
  return std::make_shared<HealthMonitor>(ctx, interval, max_failures, float_form);
}

}  // namespace vantoria::server
