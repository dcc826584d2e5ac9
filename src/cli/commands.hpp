#pragma once

// The command functions the command rows (tree.cpp) bind to their words, each with the options
// struct its row fills from the command line. A member's initial value is the option's default
// (std::nullopt: the option has none); the rows give it to the parser and the help texts.
// Each command prints its own lines; an error that leaves one becomes "Error: ..." (status 1),
// and ExitRequest ends the run with its status.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.hpp"

namespace vantoria::http {
class HttpError;
}

namespace vantoria::cli {

// The one version of the shipped detector and reader.
inline constexpr const char* kModelVersion = "v17";

// config (config_command.cpp).
void cmd_config();
// Asks a server running on this machine to read the stored cloud login again; prints what
// happened, nothing when no server answers, and never throws (Ctrl-C passes).
void try_server_hot_reload();

// gpu-info and gpu-setup (gpu_commands.cpp).
void cmd_gpu_info();
struct GpuSetupOptions {
  std::string gpu_target = "cuda";
};
bool cmd_gpu_setup(const GpuSetupOptions& options);  // false: the run ends with status 1

// mmc-setup, mmc-backend and mmc-uninstall (mmc_commands.cpp).
struct MmcSetupOptions {
  std::optional<std::string> hf_endpoint;
  std::optional<std::string> server_bin;
  std::string llama_variant = "auto";
  std::optional<std::string> llama_tag;
  bool skip_llama = false;
  bool no_download = false;
};
void cmd_mmc_setup(const MmcSetupOptions& options);
struct MmcBackendOptions {
  std::optional<std::string> backend;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
};
void cmd_mmc_backend(const MmcBackendOptions& options);
struct MmcUninstallOptions {
  bool all = false;
  bool models_only = false;
  bool yes = false;
};
void cmd_mmc_uninstall(const MmcUninstallOptions& options);
// Byte count as "1023 B", "1.5 KB", ... "2048.0 GB" (1024 per step).
std::string fmt_size(double bytes, bool whole_bytes = true);

// Reached by no command word; the Python module fills the options from its caller's object
// (test_api_command.cpp).
struct TestApiOptions {
  bool list_models = false;
  Words input;
  std::string detector;
  std::string ocr;
  std::optional<std::string> region;
  std::string json;  // empty: no file
};
void cmd_test_api(const TestApiOptions& options);
// cmd_test_api's line for a request that failed without an HTTP answer.
std::string test_api_failure_line(const http::HttpError& e);

// model-info and version (info_commands.cpp).
void cmd_model_info();
void cmd_version();

// read (read_command.cpp).
struct ReadOptions {
  Words input;
  std::string detector_model = "640p_fp32";
  std::string ocr_model = "fp32";
  std::optional<std::string> region = "univ";
  std::string detector_version = kModelVersion;
  std::string ocr_version = kModelVersion;
  std::string backend = "cpu";
  double confidence = 0.5;
  std::optional<std::string> output;
  std::optional<std::string> json;
};
void cmd_read(const ReadOptions& options);

// server run: the foreground server; returns its exit status (server_command.cpp).
struct ServerRunOptions {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> config;
  std::optional<std::int64_t> threads;
};
int cmd_server_run(const ServerRunOptions& options);

// server start|stop|restart|status|list|upgrade: the process manager's commands
// (server_lifecycle_commands.cpp).
struct ServerStartOptions {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  bool daemon = false;
  std::optional<std::int64_t> threads;
  std::optional<std::string> config;
};
void cmd_server_start(const ServerStartOptions& options);
struct ServerStopOptions {
  bool force = false;
  std::optional<std::int64_t> target_port;
  std::optional<std::int64_t> target_pid;
  bool stop_all = false;
};
void cmd_server_stop(const ServerStopOptions& options);
struct ServerRestartOptions {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> threads;
};
void cmd_server_restart(const ServerRestartOptions& options);
void cmd_server_status();
void cmd_server_list();
struct ServerUpgradeOptions {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> pip_args;
};
void cmd_server_upgrade(const ServerUpgradeOptions& options);

// server token|logs|detect|health|mmc|region: commands that read local files or talk to a
// running server (server_client_commands.cpp).
struct ServerTokenOptions {
  bool rotate = false;
};
void cmd_server_token(const ServerTokenOptions& options);
struct ServerLogsOptions {
  std::int64_t lines = 50;
  bool follow = false;
};
void cmd_server_logs(const ServerLogsOptions& options);
struct ServerDetectOptions {
  Words images;
  bool mmc = false;
  std::optional<std::string> region;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
};
void cmd_server_detect(const ServerDetectOptions& options);
// A running server's address as given; absent parts take the configuration's defaults.
struct ServerAddress {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
};
void cmd_server_health(const ServerAddress& options);
void cmd_server_mmc(const ServerAddress& options);
struct ServerRegionOptions {
  std::optional<std::string> name;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
};
void cmd_server_region(const ServerRegionOptions& options);

}  // namespace vantoria::cli
