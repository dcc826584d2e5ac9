// Writes the routes an application built from a minimal configuration answers to the file named
// by its argument, as JSON: {"routes": [{"method", "path", "hidden"}...], "mounts": [prefix...]}
// in the order the application matches them. The Python security tests attack each of them
// (server_routes.py); the application's log lines go to standard output, hence the file.

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "server/app.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  // The application writes its API token into the data home: a temporary one.
  std::string home = (fs::temp_directory_path() / "vt-route-list-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("VANTORIA_ANPR_HOME", home.c_str(), 1);
  int status = 0;
  try {
    const auto app = vantoria::server::create_app(ordered_json{
        {"server", {{"host", "127.0.0.1"}, {"port", 0}, {"threads", 1}}}, {"storage", ordered_json::object()}});
    ordered_json out = {{"routes", ordered_json::array()}, {"mounts", app->mount_prefixes()}};
    for (const auto& route : app->routes()) {
      if (!route.mount)
        out["routes"].push_back({{"method", route.method}, {"path", route.path}, {"hidden", route.hidden}});
    }
    std::ofstream(argv[1]) << out.dump(1) << '\n';
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route_list: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
