#pragma once
// A server's state, settings, worker pool, event log and MCP slots in one context object, which
// the application owns and hands to its routes, health monitor and MCP tool server. Every field
// is read and written whole from any thread: counters and flags atomic, engines and clients
// shared_ptr slots swapped whole, texts and the configuration tree behind a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/server_defaults.hpp"
#include "server/worker_pool.hpp"

namespace vantoria::recognition {
class vt_anpr_detector_v17_base;
class vt_anpr_ocr_v17_base;
}  // namespace vantoria::recognition
namespace vantoria::enrichment {
class EnrichmentClient;
}
namespace vantoria::records {
class ANPRDatabase;
}

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

// A shared_ptr read and replaced whole from any thread; a reader keeps what it loaded alive.
template <class T>
class Slot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;  // released by the caller, outside the lock
  }
  explicit operator bool() const { return load() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// A text read and replaced whole.
class Text {
 public:
  explicit Text(std::string initial = {}) : value_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// The configuration tree in memory: routes change entries in place while other threads read.
class ConfigTree {
 public:
  ordered_json get() const {
    std::shared_lock lock(mutex_);
    return tree_;
  }
  void set(ordered_json tree) {
    std::unique_lock lock(mutex_);
    tree_.swap(tree);
  }
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(static_cast<const ordered_json&>(tree_));
  }
  template <class F>
  auto update(F&& fn) {
    std::unique_lock lock(mutex_);
    return fn(tree_);
  }

 private:
  mutable std::shared_mutex mutex_;
  ordered_json tree_ = ordered_json::object();
};

// One event of the log or of the live stream; never changed once made.
using Event = std::shared_ptr<const ordered_json>;

inline constexpr std::size_t kLogRingCapacity = 500;
inline constexpr std::size_t kEventQueueCapacity = 100;

// The log ring: the newest records, oldest first.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kLogRingCapacity) : capacity_(capacity) {}
  void push(Event record);
  std::vector<Event> snapshot() const;
  // The last n records, oldest first.
  std::vector<Event> newest(std::size_t n) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> records_;
  std::size_t capacity_;
};

// One live-event client's queue: bounded so a slow reader never grows memory; a push to a full
// queue drops its oldest event.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}
  virtual ~EventQueue() = default;
  virtual void push(Event event);
  // The oldest event, waiting up to timeout for one; nothing when none came.
  std::optional<Event> pop(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::size_t capacity_;
};

// The live-event clients' queues (`_sse_subscribers`).
class SubscriberList {
 public:
  void add(std::shared_ptr<EventQueue> queue);
  void remove(const std::shared_ptr<EventQueue>& queue);
  std::vector<std::shared_ptr<EventQueue>> snapshot() const;
  // Hands the event to every queue of a snapshot, in order; a queue that fails is passed over.
  void publish(const Event& event) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventQueue>> queues_;
};

// What the server needs of the health monitor (its class comes with the monitor itself).
class HealthMonitorRole {
 public:
  virtual ~HealthMonitorRole() = default;
  virtual void start() = 0;
  // Stops the background thread, waiting at most 5 seconds.
  virtual void stop() = 0;
  virtual ordered_json check() = 0;
};

// The MCP endpoint's session manager and its run context, as the mount keeps them.
class McpSessionManager {
 public:
  virtual ~McpSessionManager() = default;
};
class McpRunContext {
 public:
  virtual ~McpRunContext() = default;
};

struct ServerState {
  ServerState();

  Slot<recognition::vt_anpr_detector_v17_base> detector;
  Slot<recognition::vt_anpr_ocr_v17_base> ocr;
  Text default_region{"univ"};
  Slot<enrichment::EnrichmentClient> mmc;
  Text mmc_backend{"cloud"};
  std::atomic<bool> mmc_quota_exhausted{false};
  std::atomic<std::int64_t> mmc_calls_today{0};
  std::atomic<std::int64_t> mmc_daily_limit{0};
  Text mmc_usage_url;
  Text mmc_user_id;
  Text mmc_signature;
  Text api_token;
  const double start_time;  // seconds since the epoch, wall clock, at program start
  std::atomic<std::int64_t> request_count{0};
  std::atomic<std::int64_t> error_count{0};
  std::recursive_mutex model_reload_lock;
  std::atomic<bool> model_reload_in_progress{false};
  ConfigTree config;
  Slot<records::ANPRDatabase> db;
  LogRing log_queue;
  Slot<const std::filesystem::path> results_dir;
};

// Values taken once when the application is built; nothing re-reads them later.
struct AppSettings {
  int threads = config::kDefaultThreads;
  std::vector<std::string> cors_origins;
  std::string bind_host = config::kDefaultHost;
  std::string started_by;                            // VANTORIA_ANPR_STARTED_BY, "unknown" when unset
  std::optional<std::filesystem::path> config_file;  // the file the server started from; else the default
  std::filesystem::path data_home;                   // as it was when the application was built
};

// One server's whole world: what its routes, start-up, health monitor, MCP endpoint and
// recognition road share. Owned by the application; two live side by side in one process.
class ServerContext {
 public:
  ServerState state;
  AppSettings settings;
  Slot<HealthMonitorRole> health_monitor;
  SubscriberList sse_subscribers;
  std::mutex ocr_cache_lock;
  Slot<McpSessionManager> mcp_session_mgr;
  Slot<McpRunContext> mcp_ctx;

  // Every start and release of the enrichment client: a local engine started while another
  // still lives would leak its child.
  std::mutex mmc_lifecycle;
  // The day the quota flag was set, and the clock that tells the day (tests replace it).
  std::mutex quota_mutex;
  std::optional<std::int64_t> quota_day;
  std::function<std::int64_t()> day_clock;
  // One warning per run of unreadable login files.
  std::atomic<bool> login_warned{false};
  // One backend switch and one pool resize at a time; the live-event streams open now.
  std::mutex backend_switch;
  std::mutex pool_resize;
  std::atomic<int> open_streams{0};
  // Declared last so it goes first: the pool's end waits for the recognitions that use the rest.
  Slot<WorkerPool> executor;

  // Appends to the ring, writes the console line whole and flushed, hands the record to every
  // live-event queue. Never throws.
  void add_log(const std::string& message, const std::string& level = "info");
  // The server folder of the data home (database, results, logs); the current data home's when
  // no application set one.
  std::filesystem::path config_dir() const;
};

// The version shown in health reports and the API document.
extern const std::string _pkg_version;

// ---- Constants ---------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "::1"};
inline constexpr std::array<std::string_view, 5> kPublicPaths = {"/api/health", "/login", "/api/login", "/favicon.ico",
                                                                 "/"};
inline constexpr std::string_view kSessionCookie = "vt_anpr_session";
inline constexpr std::array<std::string_view, 9> kPublicHealth = {"server_id",        "status",        "version",
                                                                  "sdk_version",      "models_loaded", "started_by",
                                                                  "detector_version", "ocr_version",   "uptime"};

// ---- Event log ---------------------------------------------------------------------------

// The LogRecord {timestamp, full_timestamp, message, level}: two clock readings, the second
// for full_timestamp.
ordered_json make_log_record(const std::string& message, const std::string& level);
// "[HH:MM:SS] [icon] message" without a line end; control characters of the message escaped
// so one record is one console line.
std::string console_line(const ordered_json& record);
// Seconds since the epoch, wall clock.
double wall_clock_seconds();

}  // namespace vantoria::server
