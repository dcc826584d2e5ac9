#pragma once

// The command functions the command rows (tree.cpp) bind to their words. Each takes the
// parsed arguments and prints its own lines; an error that leaves one becomes "Error: ..."
// (status 1), and ExitRequest ends the run with its status.

#include <cstdint>
#include <string>

#include "cli/args.hpp"

namespace vantoria::http {
class HttpError;
}

namespace vantoria::cli {

// Defaults the command rows give the parser; the handlers fall back on the same values when
// called with arguments of their own making.
inline constexpr const char* kDefaultGpuTarget = "cuda";
inline constexpr std::int64_t kDefaultLogLines = 50;
inline constexpr const char* kDefaultDetectorModel = "640p_fp32";
inline constexpr const char* kDefaultOcrModel = "fp32";
inline constexpr const char* kDefaultRegion = "univ";
inline constexpr const char* kDefaultBackend = "cpu";
inline constexpr double kDefaultConfidence = 0.5;
inline constexpr const char* kModelVersion = "v17";

// config (config_command.cpp).
void cmd_config(const ParsedArgs& args);
// Asks a server running on this machine to read the stored cloud login again; prints what
// happened, nothing when no server answers, and never throws (Ctrl-C passes).
void try_server_hot_reload();

// gpu-info and gpu-setup (gpu_commands.cpp).
void cmd_gpu_info(const ParsedArgs& args);
bool cmd_gpu_setup(const ParsedArgs& args);  // false: the run ends with status 1

// mmc-setup, mmc-backend and mmc-uninstall (mmc_commands.cpp).
void cmd_mmc_setup(const ParsedArgs& args);
void cmd_mmc_backend(const ParsedArgs& args);
void cmd_mmc_uninstall(const ParsedArgs& args);
// Byte count as "1023 B", "1.5 KB", ... "2048.0 GB" (1024 per step).
std::string fmt_size(double bytes, bool whole_bytes = true);

// Reached by no command word; callers load the module and call it (test_api_command.cpp).
void cmd_test_api(const ParsedArgs& args);
// cmd_test_api's line for a request that failed without an HTTP answer.
std::string test_api_failure_line(const http::HttpError& e);

// model-info and version (info_commands.cpp).
void cmd_model_info(const ParsedArgs& args);
void cmd_version(const ParsedArgs& args);

// read (read_command.cpp).
void cmd_read(const ParsedArgs& args);

// server run: the foreground server; returns its exit status (server_command.cpp).
int cmd_server_run(const ParsedArgs& args);

// server start|stop|restart|status|list|upgrade: the process manager's commands
// (server_lifecycle_commands.cpp).
void cmd_server_start(const ParsedArgs& args);
void cmd_server_stop(const ParsedArgs& args);
void cmd_server_restart(const ParsedArgs& args);
void cmd_server_status(const ParsedArgs& args);
void cmd_server_list(const ParsedArgs& args);
void cmd_server_upgrade(const ParsedArgs& args);

// server token|logs|detect|health|mmc|region: commands that read local files or talk to a
// running server (server_client_commands.cpp).
void cmd_server_token(const ParsedArgs& args);
void cmd_server_logs(const ParsedArgs& args);
void cmd_server_detect(const ParsedArgs& args);
void cmd_server_health(const ParsedArgs& args);
void cmd_server_mmc(const ParsedArgs& args);
void cmd_server_region(const ParsedArgs& args);

}  // namespace vantoria::cli
