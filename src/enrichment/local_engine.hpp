#pragma once

// The local vehicle-attribute engine: asks a vision-language model served by llama-server, once
// per plate. It either starts the server as its own child process (in a new session, stopped by
// process group) or attaches to a running one. Every engine built is stopped at program exit
// at the latest.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "enrichment/client.hpp"
#include "enrichment/local_reply.hpp"

namespace vantoria::process {
class Child;
}

namespace vantoria::enrichment {

struct LocalEngineOptions {
  std::optional<std::string> model_path;   // absent or empty: resolved
  std::optional<std::string> mmproj_path;  // absent or empty: resolved
  std::optional<std::string> server_url;   // any value (even empty) attaches to that server
  std::optional<std::string> server_bin;   // absent or empty: searched
  std::int64_t n_gpu_layers = 99;
  std::int64_t ctx = 4096;
  std::string host = "127.0.0.1";
  std::string port;  // as given (text form); empty: a free port is chosen
  double startup_timeout = 180.0;
  double mmc_expand = 12.0;
  std::int64_t target_long = 1280;
  std::int64_t max_new_tokens = 160;
  std::int64_t jpeg_quality = 90;
  std::optional<std::string> sha256_llm;
  std::optional<std::string> sha256_mmproj;
  std::optional<std::string> hf_endpoint;
  bool allow_download = true;
};

// Options from the `local` settings of the configuration's `mmc` section, values converted as
// the host language's int(), float() and truth test do ("99" works, "abc" is a ValueError);
// model_path, mmproj_path, server_url and hf_endpoint count as absent when empty. Other keys
// are ignored.
LocalEngineOptions local_engine_options(const ordered_json& settings);

// What the engine said of a frame's plates.
struct LocalReply {
  std::vector<local::VehicleAttributes> plates;  // one per plate, in order
  double model_sec = 0.0;                        // the chat requests, summed
  double request_sec = 0.0;                      // the whole call

  // {"results", "mmc_model_sec", "mmc_request_sec", "mmc_backend": "local"}, seconds to 3 decimals.
  ordered_json to_json() const;
};

// Plate i's box, read only when its turn comes (nullopt: the whole frame is asked about).
using BoxSource = std::function<std::optional<local::Box>(std::size_t)>;

class vt_anpr_mmc_local : public EnrichmentClient {
 public:
  // Spawn mode returns once the child answers /health with 200; a failure after the start stops
  // the child before the error leaves. Throws the errors the model files, the program search,
  // the start and the readiness wait raise.
  explicit vt_anpr_mmc_local(const LocalEngineOptions& options = {});
  ~vt_anpr_mmc_local() override;  // close(), failures ignored
  vt_anpr_mmc_local(const vt_anpr_mmc_local&) = delete;
  vt_anpr_mmc_local& operator=(const vt_anpr_mmc_local&) = delete;

  // One chat request per plate, the plate's text never sent.
  EnrichmentReply enrich(const cv::Mat& frame, const std::vector<PlateQuery>& plates) override;
  // The same for `count` plates whose boxes come from `box_of`; a failure of box_of ends the call
  // as a failed request does.
  LocalReply describe(const cv::Mat& frame, std::size_t count, const BoxSource& box_of);
  // IndexError for a grey frame, ValueError for anything but 8-bit H x W x 3.
  static void check_frame(const cv::Mat& frame);
  bool has_close() const override { return true; }
  // Stops an owned child (SIGTERM to its group, 15 s, SIGKILL, 5 s). Safe from several threads;
  // never signals a child that has been reaped. Throws TimeoutError when it outlives SIGKILL.
  void close() override;

  // One chat request for a picture (any channel order given as `bgr` order): the answer's
  // `content` and the seconds it took.
  std::pair<ordered_json, double> generate(const cv::Mat& bgr);

  const std::string& server_url() const noexcept { return server_url_; }
  const std::optional<std::string>& port() const noexcept { return port_; }  // spawn mode only
  bool owns() const noexcept { return owns_; }
  const std::string& prompt() const noexcept { return prompt_; }
  long long expand10() const noexcept { return expand10_; }
  long long target_long() const noexcept { return target_long_; }
  long long max_tokens() const noexcept { return max_tok_; }
  long long jpeg_quality() const noexcept { return jpeg_q_; }
  // The child's process id while one is held.
  std::optional<pid_t> child_pid() const;

  // The command line a spawn uses (15 items).
  static std::vector<std::string> command_line(const std::string& program, const std::string& llm,
                                               const std::string& mmproj, std::int64_t ngl, std::int64_t ctx,
                                               const std::string& host, const std::string& port);

 private:
  void spawn(const std::string& program, const std::string& llm, const std::string& mmproj, std::int64_t ngl,
             std::int64_t ctx, const std::string& host, const std::string& port, double timeout);
  void wait_ready(double timeout);

  mutable std::mutex mutex_;
  std::mutex close_mutex_;
  std::shared_ptr<process::Child> child_;
  bool owns_ = false;
  std::string prompt_;
  long long expand10_ = 120;
  long long target_long_ = 1280;
  long long max_tok_ = 160;
  long long jpeg_q_ = 90;
  std::string server_url_;
  std::optional<std::string> port_;
};

// Closes every engine still alive; runs at program exit (also callable by a host's own hook).
void close_all_local_engines() noexcept;
// The process is stopping: an engine still waiting for its child gives up (its construction
// fails and the child is stopped), and every later close gives the child a short grace, so a
// process manager's kill deadline is met. Never undone.
void begin_local_engine_shutdown() noexcept;

// Tests: the wait after SIGTERM before SIGKILL (15 s by default).
void set_local_engine_grace_for_tests(std::optional<std::chrono::milliseconds> grace);

}  // namespace vantoria::enrichment
