#pragma once
// The server's entry: `vt-anpr server run` and the process manager's foreground start call it.

#include <optional>
#include <string>

namespace vantoria::server {

struct RunOptions {
  std::optional<std::string> host;         // written into the configuration's server section
  std::optional<int> port;                 // idem
  std::optional<std::string> config_file;  // else the data home's default file
  std::optional<int> threads;              // worker count; idem
  std::optional<std::string> started_by;   // else VANTORIA_ANPR_STARTED_BY from the environment
};

// Loads the configuration, starts up, binds and serves until SIGINT or SIGTERM.
// Returns the process exit status (0 after a clean shut-down, 1 when start-up or bind failed).
int run_server(const RunOptions& options);

}  // namespace vantoria::server
