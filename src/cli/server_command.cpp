/*
 * Copies the parsed run options into the server's own and returns run_server's result; an absent
 * port or thread count leaves RunOptions untouched.
 */
#include "cli/commands.hpp"
#include "server/run.hpp"

namespace vantoria::cli {

int cmd_server_run(const ServerRunOptions& options) {
  server::RunOptions run;
  run.host = options.host;
  if (options.port) run.port = static_cast<int>(*options.port);
  run.config_file = options.config;
  if (options.threads) run.threads = static_cast<int>(*options.threads);
  return server::run_server(run);
}

}  // namespace vantoria::cli
