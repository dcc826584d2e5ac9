#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/tree.hpp"
#include "server/run.hpp"

namespace vantoria::cli {

void cmd_server(const ParsedArgs& args) {
  using Handler = void (*)(const ParsedArgs&);
  static const std::pair<const char*, Handler> kSubCommands[] = {
      {"start", cmd_server_start},     {"stop", cmd_server_stop},   {"restart", cmd_server_restart},
      {"status", cmd_server_status},   {"token", cmd_server_token}, {"list", cmd_server_list},
      {"upgrade", cmd_server_upgrade}, {"logs", cmd_server_logs},   {"detect", cmd_server_detect},
      {"health", cmd_server_health},   {"mmc", cmd_server_mmc},     {"region", cmd_server_region},
  };
  const std::string word = args.text("server_command");
  if (word == "run") throw ExitRequest{cmd_server_run(args)};
  for (const auto& [name, handler] : kSubCommands) {
    if (word == name) {
      handler(args);
      return;
    }
  }
  print_line(SERVER_HELP);
}

int cmd_server_run(const ParsedArgs& args) {
  server::RunOptions options;
  options.host = args.optional_text("host");
  if (const auto port = args.integer("port")) options.port = static_cast<int>(*port);
  options.config_file = args.optional_text("config");
  if (const auto threads = args.integer("threads")) options.threads = static_cast<int>(*threads);
  return server::run_server(options);
}

}  // namespace vantoria::cli
