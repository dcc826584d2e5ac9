#pragma once

// The project's only door to ONNX Runtime. The runtime library is opened with dlopen on first use,
// so commands that run no network work without it. One process-wide environment (logger at the
// error level, telemetry off) serves every session.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recognition/inference_threads.hpp"

namespace vantoria::recognition::ort {

// Library location, taken on first use: the path given here, else the environment variable
// VANTORIA_ANPR_ORT_LIBRARY, else libonnxruntime.so.1 in the folder the set-up script fills,
// else the system's libonnxruntime.so.1. Setting a path after the library was loaded has no effect.
void set_library_path(std::string path);

// Loads the library and creates the environment if not done yet. Throws RuntimeError with the
// loader's or the runtime's message when either fails.
void ensure_loaded();

// The runtime's version text ("1.30.0").
std::string version();

// The file the runtime was loaded from, as the loader reports it.
std::string library_file();

// The library file a runtime set-up replaces: the path given to set_library_path or in
// VANTORIA_ANPR_ORT_LIBRARY, else libonnxruntime.so.1 in the set-up folder (empty when this build
// has none). Never loads anything.
std::filesystem::path setup_library_path();

// Provider names the runtime was built with, in its order ("CPUExecutionProvider", ...). A listed
// provider may still fail to start when its system libraries are missing.
std::vector<std::string> available_providers();

struct SessionOptions {
  // Preferred order. A provider that cannot be appended is skipped; the CPU provider always
  // stays as the last resort, listed or not.
  std::vector<std::string> providers{"CPUExecutionProvider"};
  // 0: decide_intra_op_threads() (the environment setting, else every usable CPU). The session
  // never sets thread affinity, so it stays within the process's own mask.
  int intra_op_threads = 0;
  // 0 means 1: operators run one after another, so a second pool would only sit idle.
  int inter_op_threads = 0;
  // Idle worker threads keep spinning for a while after a run when on: a little less latency on a
  // machine of its own, CPU time stolen from everything else on a shared or limited one.
  bool allow_spinning = false;
};

// A dense float32 tensor in row-major order.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class Session {
 public:
  // Creates a session from the model bytes. Throws RuntimeError with the runtime's message.
  explicit Session(std::span<const std::uint8_t> model, const SessionOptions& options = {});
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Providers the session was built with, in order: those whose append succeeded, then
  // "CPUExecutionProvider".
  const std::vector<std::string>& providers() const;
  // Providers that were asked for but could not be appended, with the runtime's reason.
  const std::vector<std::pair<std::string, std::string>>& skipped_providers() const;

  const std::string& input_name() const;   // first input
  const std::string& output_name() const;  // first output
  // Declared shape of the first input; -1 marks a dynamic dimension.
  const std::vector<std::int64_t>& input_shape() const;
  // Intra-op threads the session was built with.
  int intra_op_threads() const;

  // Feeds one float32 tensor under the first input's name and returns the first output (which
  // must be float32). Safe to call from many threads at once on one session.
  Tensor run(std::span<const std::int64_t> shape, std::span<const float> data) const;
  Tensor run(const Tensor& input) const { return run(input.shape, input.data); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantoria::recognition::ort
