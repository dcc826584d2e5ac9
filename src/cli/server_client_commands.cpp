// The server commands that read the local token and logs or talk to a running server. Each
// body is replaced, as a whole, by the issue that builds them.

#include "cli/commands.hpp"

namespace vantoria::cli {

void cmd_server_token(const ParsedArgs&) { not_built_yet("server token"); }
void cmd_server_logs(const ParsedArgs&) { not_built_yet("server logs"); }
void cmd_server_detect(const ParsedArgs&) { not_built_yet("server detect"); }
void cmd_server_health(const ParsedArgs&) { not_built_yet("server health"); }
void cmd_server_mmc(const ParsedArgs&) { not_built_yet("server mmc"); }
void cmd_server_region(const ParsedArgs&) { not_built_yet("server region"); }

}  // namespace vantoria::cli
