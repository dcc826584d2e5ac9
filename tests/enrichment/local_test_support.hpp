#pragma once

// Helpers for the local engine's tests: a temporary folder, the stand-in llama-server, model
// files that script it, and checks on process ids.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "enrichment/local_constants.hpp"

#ifndef VT_TEST_SOURCE_FALLBACK
#define VT_TEST_SOURCE_FALLBACK "."
#endif

namespace vantoria::local_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-local-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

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

// HOME (and with it the engine's folders) in a temporary folder for this test process.
inline void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  enrichment::local::reload_constants();
}

}  // namespace vantoria::local_test

