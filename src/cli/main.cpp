#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/version.hpp"
#include "server/run.hpp"

namespace {

// `vt-anpr server run --host H --port P [--config FILE] [--threads N]` (shown in no help).
int server_run(int argc, char** argv) {
  vantoria::server::RunOptions options;
  const auto number = [](const char* text, std::optional<int>& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
  };
  for (int i = 3; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vt-anpr server run: option %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (opt == "--host") {
      options.host = value;
    } else if (opt == "--port") {
      ok = number(value, options.port);
    } else if (opt == "--config") {
      options.config_file = value;
    } else if (opt == "--threads") {
      ok = number(value, options.threads);
    } else {
      std::fprintf(stderr, "vt-anpr server run: unknown option %s\n", argv[i - 1]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "vt-anpr server run: %s needs a number\n", argv[i - 1]);
      return 2;
    }
  }
  return vantoria::server::run_server(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "version")) {
    std::printf("Vantoria ANPR CLI v%s\n", vantoria::kVersion);
    return 0;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "server" && std::string_view(argv[2]) == "run") {
    return server_run(argc, argv);
  }
  std::fprintf(stderr, "usage: vt-anpr version\n");
  return 2;
}
