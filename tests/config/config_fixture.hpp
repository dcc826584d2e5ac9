/*
 * Gives configuration tests an isolated environment and helpers to write files, read modes and
 * compare YAML with what Python makes of it. The fixture saves and clears the listed variables,
 * points the store at a temporary folder and restores the variables afterwards. The Python helpers
 * run a short script in a child process and return its JSON output with key order kept, so that
 * comparing dumps also compares order.
 */
#pragma once

// A private data home per test, the store's variables cleared, and Debian's Python as the
// YAML oracle.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_files.hpp"

namespace vantoria::config::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Both SetUp and TearDown walk this list. A variable that a test sets but that is not named here
// would leak into the tests after it.
inline const char* const kStoreVariables[] = {"VANTORIA_ANPR_HOME",
                                              "VANTORIA_ANPR_USERNAME",
                                              "VANTORIA_ANPR_SIGNATURE",
                                              "VANTORIA_ANPR_API_TOKEN",
                                              "ANPR_HOST",
                                              "ANPR_PORT",
                                              "ANPR_THREADS",
                                              "ANPR_DETECTOR_VERSION",
                                              "ANPR_DETECTOR",
                                              "ANPR_OCR_VERSION",
                                              "ANPR_OCR",
                                              "ANPR_REGION",
                                              "ANPR_BACKEND",
                                              "ANPR_CONFIDENCE",
                                              "ANPR_MMC_ENABLED",
                                              "ANPR_MMC_BACKEND",
                                              "ANPR_MMC_SECRET",
                                              "HOME"};

using test::read_file;

// Creates the parent folders and replaces any earlier content; the bytes go out unchanged, so
// tests can write invalid UTF-8 and bare carriage returns.
inline void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A path that cannot be examined gives 0,
  // which no expected mode equals.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs Python on the file and returns json.dumps of what `expression` (seeing `path`) gives,
// or {"error": "<exception class>"} when it raises.
inline json python_json(const std::string& expression, const fs::path& file) {
  const char* env = std::getenv("VT_TEST_PYTHON");
  const std::string python = env && *env ? env : "/usr/bin/python3";
  // The expression is pasted in as Python source, so it must be a single expression.
  const std::string script =
      "import json, sys, yaml\n"
      "path = sys.argv[1]\n"
      "try:\n"
      "    out = " +
      expression +
      "\n"
      "except Exception as e:\n"
      "    out = {'error': type(e).__name__}\n"
      "sys.stdout.write(json.dumps(out))\n";
  char script_path[] = "/tmp/vt-config-oracle-XXXXXX.py";
  // The 3 is the length of ".py", which mkstemps leaves in place while it fills in the X's.
  const int fd = mkstemps(script_path, 3);
  if (fd < 0) throw std::runtime_error("cannot create a script file");
  ::close(fd);
  std::ofstream(script_path) << script;
  // The single quotes cover spaces, but a path that holds a single quote would break the command.
  const std::string command = "'" + python + "' '" + script_path + "' '" + file.string() + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = pclose(pipe);
    // Removed only after pclose, when Python has ended and no longer needs the script.
    std::remove(script_path);
    if (status != 0) throw std::runtime_error("python failed: " + command);
  }
  return json::parse(output);
}

inline json python_safe_load(const fs::path& file) {
  return python_json("yaml.safe_load(open(path, encoding='utf-8'))", file);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values are saved before they are cleared, so TearDown can tell a variable that was unset
    // from one that was empty. The home folder itself is not created, which lets tests check that
    // loading leaves no trace.
    for (const char* name : kStoreVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    root_ = tmp_.path();
    home_ = root_ / "home";
    ::setenv("VANTORIA_ANPR_HOME", home_.c_str(), 1);
    ::setenv("HOME", (root_ / "user").c_str(), 1);
  }

  void TearDown() override {
    // Everything is cleared first, so a variable that a test set but that had no value before ends
    // up unset again.
    for (const char* name : kStoreVariables) ::unsetenv(name);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

  fs::path config_dir() const { return home_ / "server"; }
  fs::path config_file() const { return home_ / "server" / "server_config.yaml"; }

  test::TempDir tmp_{"vt-config-test"};
  fs::path root_, home_;
  std::map<std::string, std::string> saved_;
};

}  // namespace vantoria::config::testing
