// The set-up commands. Each body is replaced, as a whole, by the issue that builds it.

#include "cli/commands.hpp"

namespace vantoria::cli {

void cmd_config(const ParsedArgs&) { not_built_yet("config"); }
void cmd_gpu_info(const ParsedArgs&) { not_built_yet("gpu-info"); }
bool cmd_gpu_setup(const ParsedArgs&) { not_built_yet("gpu-setup"); }
void cmd_mmc_setup(const ParsedArgs&) { not_built_yet("mmc-setup"); }
void cmd_mmc_backend(const ParsedArgs&) { not_built_yet("mmc-backend"); }
void cmd_mmc_uninstall(const ParsedArgs&) { not_built_yet("mmc-uninstall"); }
void cmd_test_api(const ParsedArgs&) { not_built_yet("test-api"); }

}  // namespace vantoria::cli
