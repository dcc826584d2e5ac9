#include "server/run.hpp"

#include <cstdio>

namespace vantoria::server {

int run_server(const RunOptions&) {
  std::fprintf(stderr, "Error: the HTTP server is not built yet\n");
  return 1;
}

}  // namespace vantoria::server
