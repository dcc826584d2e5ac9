#pragma once

// Helpers for the local engine's tests: a temporary folder, the stand-in llama-server, model
// files that script it, and checks on process ids.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "enrichment/local_constants.hpp"
#include "support/test_files.hpp"

#ifndef VT_TEST_SOURCE_FALLBACK
#define VT_TEST_SOURCE_FALLBACK "."
#endif

namespace vantoria::local_test {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Named for what is found in it.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("vt-local") {}
};

inline std::string fake_server() {
  const char* src = std::getenv("VT_SOURCE_DIR");
  return std::string(src ? src : VT_TEST_SOURCE_FALLBACK) + "/tests/fixtures/fake_llama_server/llama-server";
}

// A "model file" that tells the stand-in server how to behave.
inline std::string scripted_model(const fs::path& dir, const nlohmann::json& config) {
  const fs::path p = dir / "model.gguf";
  write_file(p, "GGUF" + config.dump());
  return p.string();
}

// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.size() < close_paren + 3 || line[close_paren + 2] != 'Z';
}

inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

// Whether the stand-in started with this model file is stopped within the limit. A child that
// lives writes its pid first thing, so the wait covers the slow case; a child stopped before it
// could write one shows as no process running with the model file on its command line.
inline bool stand_in_stopped_within(const fs::path& pid_file, const std::string& model,
                                    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto running_with_model = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_file(entry.path() / "cmdline");
      if (cmdline.find(model) != std::string::npos && alive(std::stoi(name))) return true;
    }
    return false;
  };
  for (;;) {
    const std::string pid = read_file(pid_file);
    if (!pid.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return gone_within(std::stoi(pid), std::max(left, std::chrono::milliseconds(0)));
    }
    if (!running_with_model()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// HOME (and with it the engine's folders) in a temporary folder for this test process.
inline void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  enrichment::local::reload_constants();
}

}  // namespace vantoria::local_test
