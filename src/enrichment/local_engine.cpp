/*
 * Describes vehicles in a frame by asking a llama-server, either a child process started here or
 * one already running at a given address. The constructor resolves the model files and the
 * program, spawns the child and blocks until its health address answers. enrich() then goes
 * through describe(), which crops around each plate that has a box, sends the picture with
 * generate() and turns the answer's text into fixed fields. A process-wide registry of live
 * engines lets the exit handler stop children still running; calling begin_local_engine_shutdown()
 * first shortens that stop and abandons starts in progress.
 */
#include "enrichment/local_engine.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "common/download.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_models.hpp"
#include "enrichment/local_reply.hpp"
#include "enrichment/local_server_bin.hpp"

namespace vantoria::enrichment {
namespace {

using namespace std::chrono;

std::atomic<long long> g_grace_ms{15000};
constexpr milliseconds kKillWait{5000};
// Not cleared again in this code: wait_ready() reads it to give up a start, close() to shorten the
// grace.
std::atomic<bool> g_shutting_down{false};
// Leaves room within a 5 s kill deadline for the SIGKILL and the reaping after it.
constexpr long long kShutdownGraceMs = 1500;

struct Registry {
  std::mutex mutex;
  // Pointers without ownership. An engine enters at the end of its constructor and leaves at the
  // start of its destructor, so under the mutex each entry is a complete object.
  std::set<vt_anpr_mmc_local*> live;
};

Registry& registry() {
  // Never destroyed, so the exit handler always finds it.
  static Registry* r = [] {
    auto* made = new Registry;
    std::atexit([] { close_all_local_engines(); });
    return made;
  }();
  return *r;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not part of the returned length.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

[[noreturn]] void rethrow_request_error(const http::HttpError& e) {
  // Both kinds of time-out become one TimeoutError, so callers need not tell a slow connection
  // from a slow answer; other failures become OSError.
  if (e.kind() == http::HttpError::Kind::Timeout || e.kind() == http::HttpError::Kind::ConnectTimeout)
    throw TimeoutError("timed out");
  throw OSError(download::describe_http_error(e));
}

// Returns a reference into v, so v must outlive its use. A missing key and a value that is no
// object raise different errors.
const ordered_json& member(const ordered_json& v, const char* key) {
  if (!v.is_object()) throw TypeError(std::string("the answer holds no object where '") + key + "' was expected");
  auto it = v.find(key);
  if (it == v.end()) throw KeyError(key);
  return *it;
}

// Accepts booleans, numbers and numeric text. Null raises TypeError, unlike in text_of(), where it
// means the setting is absent.
std::int64_t int_of(const ordered_json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    return pycompat::int_of_float(v.get<double>());
  }
  if (v.is_string()) return pycompat::parse_int(v.get<std::string>());
  throw TypeError(std::string(key) + " must be a number");
}

double float_of(const ordered_json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pycompat::parse_float(v.get<std::string>());
  throw TypeError(std::string(key) + " must be a number");
}

// Missing, null and empty text all count as not set, so an empty "server_url" still leads to a
// server of our own.
std::optional<std::string> text_of(const ordered_json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string(key) + " must be a text");
  if (it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

LocalEngineOptions local_engine_options(const ordered_json& settings) {
  LocalEngineOptions o;
  // Settings that are no object yield the defaults; within an object, a key that is missing keeps
  // its default, while a value of the wrong type throws.
  if (!settings.is_object()) return o;
  o.model_path = text_of(settings, "model_path");
  o.mmproj_path = text_of(settings, "mmproj_path");
  o.server_url = text_of(settings, "server_url");
  o.hf_endpoint = text_of(settings, "hf_endpoint");
  if (auto it = settings.find("n_gpu_layers"); it != settings.end()) o.n_gpu_layers = int_of(*it, "n_gpu_layers");
  if (auto it = settings.find("ctx"); it != settings.end()) o.ctx = int_of(*it, "ctx");
  if (auto it = settings.find("mmc_expand"); it != settings.end()) o.mmc_expand = float_of(*it, "mmc_expand");
  if (auto it = settings.find("target_long"); it != settings.end()) o.target_long = int_of(*it, "target_long");
  if (auto it = settings.find("allow_download"); it != settings.end()) o.allow_download = json::truthy(*it);
  return o;
}

void set_local_engine_grace_for_tests(std::optional<milliseconds> grace) {
  g_grace_ms = grace ? grace->count() : 15000;
}

std::vector<std::string> vt_anpr_mmc_local::command_line(const std::string& program, const std::string& llm,
                                                         const std::string& mmproj, std::int64_t ngl, std::int64_t ctx,
                                                         const std::string& host, const std::string& port) {
  // With "--parallel 1" the server has a single slot, so it works on one request at a time and the
  // whole context belongs to it.
  return {program,  "-m", llm,      "--mmproj", mmproj,       "-ngl", std::to_string(ngl), "-c", std::to_string(ctx),
          "--host", host, "--port", port,       "--parallel", "1"};
}

vt_anpr_mmc_local::vt_anpr_mmc_local(const LocalEngineOptions& o) {
  // Set before anything can fail, because close() reads it to decide whether there is a child to
  // stop.
  owns_ = !o.server_url.has_value();
  prompt_ = local::build_prompt();
  // The factor is kept in whole tenths: 0.25 becomes 2.5 and then 2, while 0.35 becomes 3.5 and
  // then 4.
  expand10_ = pycompat::int_of_float(std::nearbyint(o.mmc_expand * 10.0));  // ties to even
  target_long_ = o.target_long;
  max_tok_ = o.max_new_tokens;
  jpeg_q_ = o.jpeg_quality;

  if (!owns_) {
    server_url_ = *o.server_url;
    while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
  } else {
    const std::string llm =
        o.model_path && !o.model_path->empty()
            ? *o.model_path
            : local::resolve_file(std::string(local::kLlmFile), o.sha256_llm, o.hf_endpoint, o.allow_download);
    const std::string mmproj =
        o.mmproj_path && !o.mmproj_path->empty()
            ? *o.mmproj_path
            : local::resolve_file(std::string(local::kMmprojFile), o.sha256_mmproj, o.hf_endpoint, o.allow_download);
    port_ = o.port.empty() ? std::to_string(local::free_port()) : o.port;
    server_url_ = "http://" + o.host + ":" + std::to_string(pycompat::parse_int(*port_));
    const std::string program = local::find_server_bin(o.server_bin);
    try {
      spawn(program, llm, mmproj, o.n_gpu_layers, o.ctx, o.host, *port_, o.startup_timeout);
    } catch (...) {
      // No child may outlive a construction that failed.
      try {
        close();
      } catch (...) {
      }
      throw;
    }
  }
  // Registered last: a constructor that throws runs no destructor, which would leave a dangling
  // pointer in the set. Until this point a shutdown reaches the engine through the flag polled in
  // wait_ready().
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.live.insert(this);
}

vt_anpr_mmc_local::~vt_anpr_mmc_local() {
  {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Leaving the registry comes first. If close_all_local_engines() is running, this waits for
    // its lock, so that loop never touches an engine that is already destroyed.
    reg.live.erase(this);
  }
  try {
    close();
  } catch (...) {
  }
}

void vt_anpr_mmc_local::spawn(const std::string& program, const std::string& llm, const std::string& mmproj,
                              std::int64_t ngl, std::int64_t ctx, const std::string& host, const std::string& port,
                              double timeout) {
  std::error_code ec;
  // The program may be a path or a bare name found on the search path. The error code overload
  // keeps an unreadable path from throwing here.
  if (!std::filesystem::exists(program, ec) && !process::which(program))
    throw NotFoundError("llama-server not found: " + program);
  process::SpawnOptions options;
  options.argv = command_line(program, llm, mmproj, ngl, ctx, host, port);
  options.out = process::Stdio::Null;
  options.err = process::Stdio::Null;
  // A program of another project: it gets none of the cloud login.
  // A third-party program: none of this system's settings, which hold the login, the API token
  // and test keys, reach it.
  options.env = process::environment_without_prefixes({"ANPR_", "VANTORIA_ANPR_"});
  auto child = process::Child::spawn(options);
  {
    // Stored before the wait, so close() can find and stop the child when the wait fails.
    std::lock_guard<std::mutex> lock(mutex_);
    child_ = std::move(child);
  }
  wait_ready(timeout);
}

void vt_anpr_mmc_local::wait_ready(double timeout) {
  const auto start = steady_clock::now();
  // NaN counts as zero, and the cap keeps the conversion to clock ticks from overflowing: 1e9 s is
  // 1e18 ns, which fits in 64 bits. With zero or less no probe is made and the call ends in the
  // time-out below.
  const double bounded = std::isnan(timeout) ? 0.0 : std::min(timeout, 1e9);
  const auto deadline = start + duration_cast<steady_clock::duration>(duration<double>(bounded));
  const std::string url = server_url_ + "/health";
  while (steady_clock::now() < deadline) {
    if (g_shutting_down.load()) throw RuntimeError("llama-server start abandoned: the process is stopping");
    std::shared_ptr<process::Child> child;
    {
      // Only the pointer is copied under the lock; the shared ownership keeps the child object
      // alive during the poll even if close() drops child_ meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      child = child_;
    }
    if (child) {
      // A child that has already ended is reported at once with its exit code instead of using up
      // the whole time-out.
      if (auto code = child->poll())
        throw RuntimeError("llama-server exited early (code " + std::to_string(*code) + ")");
    }
    http::Request probe;
    probe.url = url;
    probe.https_only = false;
    probe.connect_timeout = seconds(2);
    probe.read_timeout = seconds(2);
    probe.total_timeout = seconds(2);
    try {
      // Only status 200 means ready. Other statuses, refused connections and probe time-outs are
      // normal while the model loads and lead to another try; protocol and setup errors end the
      // wait.
      if (http::perform(probe).response.status == 200) return;
    } catch (const http::HttpError& e) {
      if (e.kind() == http::HttpError::Kind::Protocol || e.kind() == http::HttpError::Kind::Setup)
        throw RuntimeError(std::string("llama-server health probe failed: ") + e.what());
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  // The child is stopped before the error is raised. The deadline is checked only between rounds,
  // so a last probe of up to 2 s and the 500 ms pause can run past it.
  close();
  throw TimeoutError("llama-server not ready within " + pycompat::float_repr(timeout) + "s");
}

void vt_anpr_mmc_local::close() {
  // Two locks with different jobs: close_mutex_ makes a second caller wait until the first has
  // finished stopping the child, while mutex_ is held only briefly, so child_pid() is not blocked
  // during the stop.
  std::lock_guard<std::mutex> serial(close_mutex_);
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    child = child_;
    // Nothing to stop when the server belongs to someone else or an earlier close() has finished,
    // so repeated calls do no harm.
    if (!child || !owns_) {
      child_.reset();
      return;
    }
  }
  // With the default grace this is 15000 ms in normal running and min(15000, 1500) = 1500 ms
  // during shutdown.
  const long long grace = g_shutting_down.load() ? std::min(g_grace_ms.load(), kShutdownGraceMs) : g_grace_ms.load();
  child->stop(milliseconds(grace), kKillWait);
  std::lock_guard<std::mutex> lock(mutex_);
  child_.reset();
}

std::optional<pid_t> vt_anpr_mmc_local::child_pid() const {
  // The result is empty for a server we did not start and once close() has completed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

std::pair<ordered_json, double> vt_anpr_mmc_local::generate(const cv::Mat& bgr) {
  cv::Mat picture = bgr;
  const int w = bgr.cols, h = bgr.rows;
  // Scales the long side down to the target and never up: with a target of 1000, 2000 x 1500 gives
  // s = 0.5 and 1000 x 750. The lower bound of 1 matters for thin strips, where 4000 x 2 would
  // otherwise get a height of 0.
  const double s = static_cast<double>(target_long_) / static_cast<double>(std::max(w, h));
  if (s < 1.0) {
    const int nw = static_cast<int>(std::max(1.0, std::trunc(w * s)));
    const int nh = static_cast<int>(std::max(1.0, std::trunc(h * s)));
    picture = image::resize(bgr, nw, nh, image::Filter::Bicubic);
  }
  // The JPEG library takes qualities outside 1..100 as the nearest bound.
  const int quality = static_cast<int>(std::clamp<long long>(jpeg_q_, 1, 100));
  const std::string data_url = "data:image/jpeg;base64," + base64(image::encode_jpeg(picture, quality));

  ordered_json image_part = ordered_json::object();
  image_part["type"] = "image_url";
  image_part["image_url"] = ordered_json::object({{"url", data_url}});
  ordered_json text_part = ordered_json::object();
  text_part["type"] = "text";
  text_part["text"] = prompt_;
  ordered_json message = ordered_json::object();
  message["role"] = "user";
  message["content"] = ordered_json::array({image_part, text_part});
  ordered_json body = ordered_json::object();
  body["messages"] = ordered_json::array({message});
  // Temperature 0 asks for the likeliest token at each step rather than a random draw.
  body["temperature"] = 0;
  body["max_tokens"] = max_tok_;

  http::Request request;
  request.method = "POST";
  request.url = server_url_ + "/v1/chat/completions";
  request.https_only = false;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dumps(body);
  request.expect_continue = false;  // a large picture goes at once, without a waiting round trip
  request.connect_timeout = seconds(180);
  request.read_timeout = seconds(180);

  // The clock starts after resizing and encoding, so the time covers the exchange and the parsing
  // of its answer.
  const auto t0 = steady_clock::now();
  http::Result result;
  try {
    result = http::perform(request);
  } catch (const http::HttpError& e) {
    rethrow_request_error(e);
  }
  const ordered_json answer = json::loads(result.body);
  const auto elapsed = duration<double>(steady_clock::now() - t0).count();
  const auto& choices = member(answer, "choices");
  if (!choices.is_array()) throw TypeError("'choices' is not a list");
  if (choices.empty()) throw IndexError("list index out of range");
  const auto& content = member(member(choices[0], "message"), "content");
  // content refers into the local answer; building the pair copies it before answer goes away.
  return {content, elapsed};
}

ordered_json LocalReply::to_json() const {
  ordered_json results = ordered_json::array();
  for (const auto& p : plates) results.push_back(p.to_json());
  ordered_json reply = ordered_json::object();
  reply["results"] = std::move(results);
  reply["mmc_model_sec"] = pycompat::round_to(model_sec, 3);
  reply["mmc_request_sec"] = pycompat::round_to(request_sec, 3);
  reply["mmc_backend"] = "local";
  return reply;
}

void vt_anpr_mmc_local::check_frame(const cv::Mat& frame) {
  // A grey frame is caught first because it has its own error type; other unsuitable frames, such
  // as four-channel ones, get the ValueError.
  if (frame.channels() == 1) throw IndexError("too many indices for array: array is 2-dimensional, but 3 were indexed");
  if (frame.empty() || frame.dims != 2 || frame.type() != CV_8UC3)
    throw ValueError("the frame must be an 8-bit H x W x 3 image");
}

LocalReply vt_anpr_mmc_local::describe(const cv::Mat& frame, std::size_t count, const BoxSource& box_of) {
  const auto t0 = steady_clock::now();
  check_frame(frame);
  LocalReply reply;
  for (std::size_t i = 0; i < count; ++i) {
    // Without a box the whole frame is sent, so such a plate still gets an answer.
    const std::optional<local::Box> box = box_of(i);
    cv::Mat picture = box ? local::expand_crop(frame, *box, expand10_, target_long_) : frame;
    // Outside the try block on purpose of scope: a failed exchange ends the whole call, and the
    // plates already described are not returned.
    auto [content, secs] = generate(picture);
    reply.model_sec += secs;
    try {
      reply.plates.push_back(local::to_mmc(local::extract_json(content)));
    } catch (const std::exception&) {
      // An answer that cannot be read still yields an entry, built from an empty object, so result
      // i keeps belonging to plate i.
      reply.plates.push_back(local::to_mmc(ordered_json::object()));
    }
  }
  // Covers the whole call with cropping and encoding, whereas model_sec sums only the exchanges.
  reply.request_sec = duration<double>(steady_clock::now() - t0).count();
  return reply;
}

EnrichmentReply vt_anpr_mmc_local::enrich(const cv::Mat& frame, const std::vector<PlateQuery>& plates) {
  // The lambda borrows plates by reference, which is sound because describe() calls it only before
  // returning.
  LocalReply answer = describe(frame, plates.size(), [&plates](std::size_t i) { return plates[i].ltrb; });
  EnrichmentReply reply;
  for (const auto& p : answer.plates) reply.plates.push_back({p.to_json()});
  reply.usage.model_sec = pycompat::round_to(answer.model_sec, 3);
  reply.usage.request_sec = pycompat::round_to(answer.request_sec, 3);
  return reply;
}

// Only sets the flag and takes no lock, so it does not wait for a close() in progress.
void begin_local_engine_shutdown() noexcept { g_shutting_down.store(true); }

void close_all_local_engines() noexcept {
  auto& reg = registry();
  // Held for the whole loop, so engines cannot be registered or destroyed meanwhile. Children are
  // stopped one after another, and one engine's failure does not keep the rest from being closed.
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto* engine : reg.live) {
    try {
      engine->close();
    } catch (...) {
    }
  }
}

}  // namespace vantoria::enrichment
