#include "cli/commands.hpp"
#include "server/run.hpp"

namespace vantoria::cli {

int cmd_server_run(const ParsedArgs& args) {
  server::RunOptions options;
  options.host = args.optional_text("host");
  if (const auto port = args.integer("port")) options.port = static_cast<int>(*port);
  options.config_file = args.optional_text("config");
  if (const auto threads = args.integer("threads")) options.threads = static_cast<int>(*threads);
  return server::run_server(options);
}

}  // namespace vantoria::cli
