/*
 * Serves the operator's side of the server: enrichment status and backend choice, logs, a live
 * event stream, the worker pool size, health and a masked view of the configuration. Handlers read
 * and change the shared state in ctx; the backend switch and the pool resize each take their own
 * lock, so two of the same kind never overlap. An event stream outlives its handler: sse_events
 * takes a slot and registers a queue, the response then calls next() for each chunk, and
 * destroying the stream gives both back.
 */
#include "server/operations_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/server_config.hpp"
#include "enrichment/local_engine.hpp"
#include "server/lifecycle.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace {

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

// Throws when the parameter is absent, so the route table must declare it: "limit" comes with the
// default 100 and "count" is marked as required.
std::int64_t int_param(const http::Request& r, const char* name) { return r.params.at(name).get<std::int64_t>(); }

// A key that is present with a null value returns that null, not the fallback.
ordered_json get_or(const ordered_json& obj, const char* key, const ordered_json& fallback) {
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  return it != obj.end() ? *it : fallback;
}

// ---- Enrichment status and backend switch --------------------------------------------------

http::Response mmc_status(ServerContext& ctx, http::Request&) {
  const auto client = ctx.state.mmc.load();
  const std::string backend = ctx.state.mmc_backend.get();
  ordered_json out = ordered_json::object();
  out["available"] = client != nullptr;
  out["backend"] = backend;
  out["usage"] = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";
  if (backend == "local") {
    // The cast gives null both when there is no client and when the client is of another type; the
    // URL is then reported as empty.
    const auto* local = dynamic_cast<const enrichment::vt_anpr_mmc_local*>(client.get());
    out["local_server_url"] = local != nullptr ? local->server_url() : "";
    out["local_model"] = "qwen3-vl-2b";
    return http::json(out);
  }
  const bool known = !_query_mmc_usage(ctx).empty();
  const std::int64_t calls = ctx.state.mmc_calls_today.load();
  const std::int64_t limit = ctx.state.mmc_daily_limit.load();
  const bool exhausted = mmc_quota_exhausted(ctx);
  out["quota_exhausted"] = exhausted;
  out["usage_known"] = known;
  out["mmc_calls_today"] = calls;
  out["mmc_daily_limit"] = limit;
  // Calls can exceed the limit: with a limit of 100 and 120 calls this gives 0, not -20.
  out["mmc_remaining"] = std::max<std::int64_t>(0, limit - calls);
  if (exhausted) out["message"] = "MMC daily quota exhausted. Quota resets daily.";
  return http::json(out);
}

http::Response set_mmc_backend(ServerContext& ctx, http::Request& request) {
  const ordered_json body = json_object_body(request);
  const ordered_json word = get_or(body, "backend", "");
  // A value that is not a string becomes empty and is refused below; "LOCAL" is accepted, as case
  // does not matter.
  const std::string backend = word.is_string() ? pycompat::lower(word.get<std::string>()) : "";
  if (backend != "cloud" && backend != "local") throw http::HttpError(400, "backend must be 'cloud' or 'local'");
  const ordered_json creds = server_credentials(ctx);
  // Checked before the configuration is touched, so a refused request leaves both the settings and
  // the running client as they were.
  if (!json::truthy(get_or(creds, "username", nullptr)) || !json::truthy(get_or(creds, "signature", nullptr))) {
    throw http::HttpError(400, "Credentials not configured");
  }

  // One switch at a time: at most one client is built and the replaced one is always released.
  std::lock_guard lock(ctx.backend_switch);
  const ordered_json config = ctx.state.config.update([&](ordered_json& tree) {
    // Missing or wrongly typed levels are replaced by objects, so the assignments below cannot
    // fail on them. Other keys of an existing "mmc" section stay.
    if (!tree.is_object()) tree = ordered_json::object();
    if (!tree.contains("mmc") || !tree["mmc"].is_object()) tree["mmc"] = ordered_json::object();
    tree["mmc"]["backend"] = backend;
    tree["mmc"]["enabled"] = true;
    return tree;
  });
  // Works on the tree returned by the update, so it sees the backend just chosen. The file is
  // written only if this succeeds, and a failed save does not undo the switch.
  const bool success = _init_mmc(ctx, config, creds);
  if (success) {
    // Only these two keys change in the file's own tree: overrides from the environment or the
    // command line (a secret, a port, a resized worker count) never reach the file.
    try {
      config::update_config({{"mmc", {{"backend", backend}, {"enabled", true}}}}, ctx.settings.config_file);
    } catch (const std::exception& e) {
      ctx.add_log(std::string("Could not save configuration: ") + e.what(), "warning");
    }
  }
  ordered_json out = ordered_json::object();
  out["success"] = success;
  out["backend"] = ctx.state.mmc_backend.get();
  out["available"] = success;
  return http::json(out);
}

// ---- Log view and live events --------------------------------------------------------------

http::Response logs(ServerContext& ctx, http::Request& request) {
  // Limits to 1..500: 0 becomes 1 and 9999 becomes 500. The lower bound has to be applied before
  // the cast, which would turn a negative number into a huge size.
  const auto records = ctx.state.log_queue.newest(static_cast<std::size_t>(clamp(int_param(request, "limit"), 1, 500)));
  ordered_json out = ordered_json::array();
  for (const auto& r : records) out.push_back(*r);
  return http::json(out);
}

constexpr int kMaxEventStreams = 16;
// Also the pause between two looks at the stop flag and the peer, so a stream can take about this
// long to notice either.
constexpr auto kEventWait = std::chrono::milliseconds(500);
// Compared only after each wait, so a silent stream writes roughly every 15 to 15.5 seconds.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// One open stream: its queue stays registered exactly as long as this lives.
struct EventStream {
  ServerContext& ctx;
  // Shared with the subscriber list, which is given this same queue in the constructor and must
  // drop it in the destructor.
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  int socket_fd = -1;
  const std::atomic<bool>* server_stopping = nullptr;
  bool greeted = false;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();

  EventStream(ServerContext& context, const http::Request& request)
      : ctx(context), socket_fd(request.socket_fd), server_stopping(request.server_stopping) {
    ctx.sse_subscribers.add(queue);
  }
  ~EventStream() {
    ctx.sse_subscribers.remove(queue);
    // Gives back the slot that sse_events took before constructing the stream; the constructor
    // itself does not count.
    --ctx.open_streams;
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Gives the next chunk to send, blocking until there is one. The greeting goes out first,
  // without waiting. An empty string is returned only when the server is stopping or the peer has
  // closed, since the loop never returns an empty chunk.
  std::string next() {
    if (!greeted) {
      greeted = true;
      return "event: connected\ndata: {}\n\n";
    }
    while (!(server_stopping != nullptr && server_stopping->load()) && !http::peer_closed(socket_fd)) {
      // A fixed wait, not woken by an arrival: a burst larger than the queue within one wait
      // reaches the client as its newest events only, so one client's backlog stays bounded.
      std::this_thread::sleep_for(kEventWait);
      std::string out;
      // Empties the queue without waiting, so all events gathered during the pause leave as one
      // chunk. Each keeps its own "data:" line and the blank line that ends an event in the stream
      // format.
      for (auto e = queue->pop(std::chrono::milliseconds(0)); e; e = queue->pop(std::chrono::milliseconds(0))) {
        out += "data: " + json::dumps(**e) + "\n\n";
      }
      const auto now = std::chrono::steady_clock::now();
      // A silent stream still writes now and then, so a peer that vanished is noticed.
      if (out.empty() && now - last_write >= kKeepAlive) out = ": keep-alive\n\n";
      if (!out.empty()) {
        last_write = now;
        return out;
      }
    }
    return "";
  }
};

http::Response sse_events(ServerContext& ctx, http::Request& request) {
  // The slot is taken first and compared afterwards: with 16 streams open, the next request counts
  // 17, gives the slot back and gets a 503. Checking before counting would let two requests share
  // the last slot.
  if (++ctx.open_streams > kMaxEventStreams) {
    --ctx.open_streams;
    throw http::HttpError(503, "Too many event streams");
  }
  std::shared_ptr<EventStream> stream;
  try {
    stream = std::make_shared<EventStream>(ctx, request);
  } catch (...) {
    // When construction throws, the destructor does not run, so the slot is returned here. Once
    // the stream exists, its destructor does this, and doing it in both places would count down
    // twice.
    --ctx.open_streams;
    throw;
  }
  http::Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  // Events must arrive as they happen: the first header keeps caches from reusing the answer, the
  // second tells an nginx proxy not to buffer it.
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  // After the return this closure holds the only reference to the stream, so destroying it
  // unregisters the queue and frees the slot.
  r.stream = [stream] { return stream->next(); };
  return r;
}

// ---- Worker pool, health check, configuration view -----------------------------------------

http::Response get_threads(ServerContext& ctx, http::Request&) {
  const auto pool = ctx.executor.load();
  ordered_json out = ordered_json::object();
  // While no pool exists, the configured thread count is shown instead.
  out["threads"] = pool != nullptr ? pool->size() : ctx.settings.threads;
  out["active"] = pool != nullptr ? static_cast<std::int64_t>(pool->queued()) : 0;
  return http::json(out);
}

http::Response set_threads(ServerContext& ctx, http::Request& request) {
  const std::int64_t count = int_param(request, "count");
  if (count < 1 || count > 32) throw http::HttpError(400, "Thread count must be between 1 and 32");
  std::lock_guard lock(ctx.pool_resize);
  // Built before the exchange, so if creating it throws, the old pool is still in place and
  // running.
  auto fresh = std::make_shared<WorkerPool>(static_cast<int>(count));
  // The new pool takes recognitions at once; the old one finishes what it holds meanwhile.
  const auto old = ctx.executor.exchange(std::move(fresh));
  const int previous = old != nullptr ? old->size() : ctx.settings.threads;
  ctx.state.config.update([&](ordered_json& tree) {
    // Changes the configuration in memory only; nothing here writes it to the file.
    if (tree.is_object() && tree.contains("server") && tree["server"].is_object()) tree["server"]["threads"] = count;
  });
  // Has to follow the exchange: shutting down first would leave ctx.executor pointing at a stopped
  // pool for requests arriving meanwhile.
  if (old != nullptr) old->shutdown(true);
  ctx.add_log("Thread pool resized: " + std::to_string(previous) + " -> " + std::to_string(count), "info");
  ordered_json out = ordered_json::object();
  out["threads"] = count;
  out["previous"] = previous;
  return http::json(out);
}

http::Response health_check(ServerContext& ctx, http::Request&) {
  // The monitor gives the full answer when there is one. Without it, healthy just means that both
  // the detector and the OCR model are loaded.
  if (auto monitor = ctx.health_monitor.load()) return http::json(monitor->check());
  const bool detector = ctx.state.detector.load() != nullptr;
  const bool loaded = detector && ctx.state.ocr.load() != nullptr;
  ordered_json out = ordered_json::object();
  out["healthy"] = loaded;
  out["model_loaded"] = loaded;
  out["uptime"] = pycompat::round_to(wall_clock_seconds() - ctx.state.start_time, 2);
  return http::json(out);
}

// Matches anywhere in the name and in any case, so "API_Key" is masked, and so is a harmless name
// such as "keyboard".
bool secret_name(const std::string& key) {
  const std::string k = pycompat::lower(key);
  for (const char* word : {"secret", "key", "token", "password"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Walks objects and lists to any depth. A matching key loses its whole value, even an object or a
// list; a plain value inside a list has no name of its own and is judged by the key above it.
void mask_secrets(ordered_json& node) {
  if (node.is_array()) {
    for (auto& item : node) mask_secrets(item);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (secret_name(it.key())) {
      *it = "***";
    } else {
      mask_secrets(*it);
    }
  }
}

http::Response get_config(ServerContext& ctx, http::Request&) {
  ordered_json view = ctx.state.config.get();
  // The whole section is removed, not masked, so not even its key names are shown. This and the
  // masking work on a local copy; the live configuration keeps its values.
  if (view.is_object()) view.erase("credentials");
  mask_secrets(view);
  return http::json(view);
}

}  // namespace

std::vector<Route> operations_routes(ServerContext& ctx) {
  static const std::string kSwitch = curl_example(
      "Switch the MMC backend at runtime between cloud and local. Releases the current backend before loading the "
      "new one, then remembers the choice.",
      "curl -X PUT http://localhost:8000/api/mmc/backend -H \"Content-Type: application/json\" -d '{\"backend\": "
      "\"local\"}'");
  const std::vector<std::string> sys = {"System"};
  // clang-format off
  return {
      {"GET", "/api/mmc/status", "mmc_status", with(ctx, mmc_status), {"MMC"}, "", false, {}},
      {"PUT", "/api/mmc/backend", "set_mmc_backend", with(ctx, set_mmc_backend), {"MMC"}, kSwitch, false,
       {request_param()}},
      {"GET", "/api/logs", "logs", with(ctx, logs), sys, "", false, {query("limit", Type::Integer, 100)}},
      {"GET", "/api/events", "sse_events", with(ctx, sse_events), sys, "", false, {request_param()},
       "text/event-stream"},
      {"GET", "/api/threads", "get_threads", with(ctx, get_threads), sys, "", false, {}},
      {"PUT", "/api/threads", "set_threads", with(ctx, set_threads), sys, "", false,
       {{"count", In::Query, Type::Integer, nullptr, true}}},
      {"GET", "/api/health/check", "health_check", with(ctx, health_check), {"Health"}, "", false, {}},
      {"GET", "/api/config", "get_config", with(ctx, get_config), sys, "", false, {}},
  };
  // clang-format on
}

}  // namespace vantoria::server
