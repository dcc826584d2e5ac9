#include <cstdio>
#include <string_view>

#include "common/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "version")) {
    std::printf("Vantoria ANPR CLI v%s\n", vantoria::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: vt-anpr version\n");
  return 2;
}
