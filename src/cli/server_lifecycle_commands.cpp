// The server lifecycle commands, which drive the process manager. Each body is replaced, as a
// whole, by the issue that builds the process manager.

#include "cli/commands.hpp"

namespace vantoria::cli {

void cmd_server_start(const ParsedArgs&) { not_built_yet("server start"); }
void cmd_server_stop(const ParsedArgs&) { not_built_yet("server stop"); }
void cmd_server_restart(const ParsedArgs&) { not_built_yet("server restart"); }
void cmd_server_status(const ParsedArgs&) { not_built_yet("server status"); }
void cmd_server_list(const ParsedArgs&) { not_built_yet("server list"); }
void cmd_server_upgrade(const ParsedArgs&) { not_built_yet("server upgrade"); }

}  // namespace vantoria::cli
