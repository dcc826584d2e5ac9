/*
 * Holds the bodies of the containers that the server's threads share, and the path a log message
 * takes through them. A message becomes one immutable JSON record, and the same shared pointer
 * goes to the ring, the console formatter and each live client's queue, so the record itself is
 * not copied on the way. Each container guards itself with its own mutex for the length of one
 * short operation and hands out copies of pointers, so readers work without a lock. There is no
 * lock across the whole path: two threads logging at once may appear in a different order in the
 * ring and on the console.
 */
#include "server/state.hpp"

#include <cstdio>
#include <ctime>

#include "common/console.hpp"
#include "common/pycompat.hpp"
#include "common/version.hpp"
#include "config/paths.hpp"

// Complete types for the slots' destructors.
#include "enrichment/client.hpp"
#include "recognition/detector.hpp"
#include "recognition/reader.hpp"
#include "records/database.hpp"

namespace vantoria::server {

// Casting to a duration of double keeps the fraction of a second; a cast to whole seconds would
// cut it off.
double wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// The member is const, so this initialiser is the one place that can set it. It is a wall-clock
// reading, so a difference taken against it shifts when the system clock is adjusted.
ServerState::ServerState() : start_time(wall_clock_seconds()) {}

// An empty version text becomes "unknown", so readers get a non-empty value.
const std::string _pkg_version = *kVersion != '\0' ? kVersion : "unknown";

std::filesystem::path ServerContext::config_dir() const {
  // A data home of /srv/vt gives /srv/vt/server; with none set, the configuration module's own
  // lookup decides on every call.
  return settings.data_home.empty() ? config::get_config_dir() : settings.data_home / "server";
}

// ---- LogRing -----------------------------------------------------------------------------

void LogRing::push(Event record) {
  std::lock_guard lock(mutex_);
  // Room is made before the append, so the ring does not pass its capacity even for a moment: at
  // 500, the 501st record pushes out the first.
  if (records_.size() >= capacity_) records_.pop_front();
  records_.push_back(std::move(record));
}

std::vector<Event> LogRing::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copies the pointers under the lock. The records are const and shared, so the caller may read
  // them after they have left the ring.
  return {records_.begin(), records_.end()};
}

std::vector<Event> LogRing::newest(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // Asking for 50 of 20 records gives 20. Without this bound the iterator below would start before
  // the beginning of the deque.
  const std::size_t take = std::min(n, records_.size());
  return {records_.end() - static_cast<std::ptrdiff_t>(take), records_.end()};
}

std::size_t LogRing::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// ---- EventQueue --------------------------------------------------------------------------

void EventQueue::push(Event event) {
  {
    std::lock_guard lock(mutex_);
    // The producer never waits for a slow client: at a capacity of 100, the 101st unread event
    // costs that client its oldest one.
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken reader does not at once block on the mutex.
  // One event can satisfy one reader, so one wake-up is enough.
  cv_.notify_one();
}

std::optional<Event> EventQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so an event pushed earlier is
  // taken at once and a spurious wake-up does not return early.
  if (!cv_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// ---- SubscriberList ----------------------------------------------------------------------

void SubscriberList::add(std::shared_ptr<EventQueue> queue) {
  std::lock_guard lock(mutex_);
  queues_.push_back(std::move(queue));
}

void SubscriberList::remove(const std::shared_ptr<EventQueue>& queue) {
  std::lock_guard lock(mutex_);
  // Compares pointers, not contents. A queue that was never added is no error, and one added twice
  // goes entirely.
  std::erase(queues_, queue);
}

std::vector<std::shared_ptr<EventQueue>> SubscriberList::snapshot() const {
  std::lock_guard lock(mutex_);
  return queues_;
}

void SubscriberList::publish(const Event& event) const {
  // Pushing from a snapshot leaves the list unlocked, so clients can come and go meanwhile. A
  // queue removed during the loop may still get this event; the snapshot keeps it alive.
  for (const auto& q : snapshot()) {
    try {
      q->push(event);
    } catch (...) {  // that client misses the event; the others still get it
    }
  }
}

std::size_t SubscriberList::size() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

// ---- add_log -----------------------------------------------------------------------------

namespace {

std::string clock_hms() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills a local struct; plain localtime shares one static buffer between threads.
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Any level not named here, "info" included, gets "i".
const char* icon_of(const std::string& level) {
  if (level == "success") return "+";
  if (level == "error") return "x";
  if (level == "warning") return "!";
  return "i";
}

void append_escaped(std::string& out, std::string_view message) {
  for (const char ch : message) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text would be negative, pass the test
    // below 0x20 and be escaped. As unsigned values they go through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      // Each continue belongs to the for loop, so an escaped character skips the hexadecimal
      // branch below.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // An escape byte, 0x1b, becomes the four characters \x1b, so a logged text cannot steer the
      // terminal. A backslash in the message is not doubled, so the output cannot be turned back
      // with certainty.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
}

}  // namespace

ordered_json make_log_record(const std::string& message, const std::string& level) {
  ordered_json record = ordered_json::object();
  record["timestamp"] = clock_hms();
  record["full_timestamp"] = pycompat::now_iso_local();
  record["message"] = message;
  record["level"] = level;
  return record;
}

std::string console_line(const ordered_json& record) {
  const auto text = [&](const char* key) -> std::string {
    const auto it = record.find(key);
    // A missing key or a value that is not a string counts as empty text, so an incomplete record
    // still gives a line, with the icon "i" when the level is absent.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string line = "[" + text("timestamp") + "] [" + icon_of(text("level")) + "] ";
  append_escaped(line, text("message"));
  return line;
}

void ServerContext::add_log(const std::string& message, const std::string& level) {
  // The callers clip the outside texts they log; this bound stands behind any they miss, for
  // the ring, the live-event queues and the log file alike.
  constexpr std::size_t kMessageLimit = 4096;
  try {
    auto record =
        std::make_shared<const ordered_json>(make_log_record(console::clipped(message, kMessageLimit), level));
    // The ring comes first, so a failure while the console line is built still leaves the record
    // in the history, though the live clients then miss it.
    state.log_queue.push(record);
    std::string line = console_line(*record);
    line += '\n';
    // One write per line, so lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    sse_subscribers.publish(record);
  } catch (...) {  // logging never fails its caller
  }
}

}  // namespace vantoria::server
