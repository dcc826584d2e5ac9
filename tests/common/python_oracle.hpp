#pragma once

// Runs Debian's Python over a whole table of cases at once, so expected values come from
// the runtime whose behaviour the helpers copy rather than from hand-written constants.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vantoria::oracle {

inline std::string write_temp(const std::string& text, const char* suffix) {
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vt-oracle-XXXXXX" + suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// `body` sees `cases` (the JSON table) and must leave its answer in `out`.
inline nlohmann::json python_oracle(const std::string& body, const nlohmann::json& cases) {
  const char* env = std::getenv("VT_TEST_PYTHON");
  const std::string python = env && *env ? env : "/usr/bin/python3";
  const std::string script =
      "import json, sys\n"
      "cases = json.load(open(sys.argv[1], encoding='utf-8'))\n" +
      body + "\nsys.stdout.write(json.dumps(out))\n";
  const std::string script_path = write_temp(script, ".py");
  const std::string cases_path = write_temp(cases.dump(), ".json");
  const std::string command = "'" + python + "' '" + script_path + "' '" + cases_path + "'";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  }
  const int status = pipe ? pclose(pipe) : -1;
  std::remove(script_path.c_str());
  std::remove(cases_path.c_str());
  if (status != 0) throw std::runtime_error("python oracle failed: " + command);
  return nlohmann::json::parse(output);
}

// Exact text of a double for handing it to Python (float.fromhex reads it back).
inline std::string hex_double(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

}  // namespace vantoria::oracle
