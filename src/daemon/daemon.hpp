#pragma once

// The process manager: starts, finds, checks, stops, restarts and upgrades `vt-anpr server run`
// processes of this machine. A pid file or a port can lie (a crash, a recycled pid, another
// program on the port), so nothing is signalled before it has been opened as a pidfd and shown
// to be one of the caller's own servers; the only exception is `stop --pid N --force`.
// Everything prints its own lines to standard output and blocks the caller.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/server_settings.hpp"

namespace vantoria::daemon {

using ordered_json = nlohmann::ordered_json;

// ---- pid file and process control

std::filesystem::path get_pid_file();  // configuration directory / "server.pid"
// The integer in the pid file (white space stripped), or nullopt; never reports an error.
std::optional<long long> read_our_pid();
// Replaces the pid file's content whole (temporary file, rename).
void write_pid_file(pid_t pid);
void remove_pid_file();  // tolerates its absence
// This process's environment with VANTORIA_ANPR_STARTED_BY set to "sdk-cli" unless present.
std::vector<std::string> launcher_env();
// True when the process exists and is not a zombie; our own exited children are reaped here.
bool is_process_alive(long long pid);
// The process runs under the caller's real user id.
bool is_own_process(pid_t pid);
// A live `vt-anpr server run` process of the caller (its program file and command line) whose
// environment names this data home.
bool is_server_run_process(pid_t pid);
// The process was started for this data home (VANTORIA_ANPR_HOME, else HOME, in its environment).
bool serves_this_data_home(pid_t pid);
// Held while one start checks, spawns and records a server, so two starts cannot interleave.
class StartLock {
 public:
  StartLock();  // waits for another holder; Ctrl-C ends the wait through the wait check
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// A process held by a pidfd, so a recycled pid is never signalled.
class ProcessHandle {
 public:
  static std::optional<ProcessHandle> open(pid_t pid);  // nullopt when it does not exist
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ~ProcessHandle();
  pid_t pid() const { return pid_; }
  bool alive() const;
  bool signal(int sig) const;  // false when refused or gone

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

// Tests: signals go to `sender` (pid, signal) instead; an empty function restores them.
void set_signal_sender_for_tests(std::function<bool(pid_t, int)> sender);

// SIGTERM (SIGKILL with force), up to 10 checks 0.5 s apart, then SIGKILL without force and up
// to 1 s more. Returns whether the process is gone.
bool kill_pid_with_signal(const ProcessHandle& process, bool force = false);
// The upgrade's shorter form: SIGTERM, 10 checks 0.3 s apart, SIGKILL, up to 1 s more.
bool kill_pid(const ProcessHandle& process);
// Stops every process of the caller in the session that `leader` started (new_session spawns):
// SIGTERM, then SIGKILL after about 3 s. A program that ran its server as a child leaves none.
void stop_session(pid_t leader);

// ---- listening ports

struct Listener {
  int port = 0;
  pid_t pid = 0;
  std::string address;  // as bound, without brackets or interface: "127.0.0.1", "::", "*"
};

// Pure readers of captured listings, in output order with repeated ports kept.
std::optional<long long> extract_pid_from_ss_line(const std::string& line);
std::vector<Listener> parse_ss_listing(const std::string& text);  // `ss -tlnp` and `netstat -tlnp`
std::vector<Listener> parse_lsof_listing(const std::string& text);
struct SocketEntry {
  int port = 0;
  std::string address;
  unsigned long long inode = 0;
};
// /proc/net/tcp or tcp6: the listening (state 0A) sockets.
std::vector<SocketEntry> parse_proc_net_tcp(const std::string& text, bool ipv6);

// ss, then netstat, then lsof, then /proc/net; one entry per port, first seen first.
std::vector<Listener> list_listening_ports();
std::vector<Listener> lsof_listeners();
std::optional<Listener> find_listener_on_port(int port);
std::optional<pid_t> find_pid_on_port(int port);
std::optional<int> port_for_pid(pid_t pid);

// ---- identity probe and discovery

// The address a client reaches a listener on: the wildcard becomes loopback.
std::string probe_host(const std::string& bound_address);
// "http://host:port", an IPv6 host in brackets.
std::string base_url(const std::string& host, int port);
// The health route's JSON object; nothing when no server answers with one in time.
std::optional<ordered_json> query_health(int port, const std::string& host = "127.0.0.1",
                                         std::chrono::seconds timeout = std::chrono::seconds(3));
bool is_anpr_server(int port, const std::string& host = "127.0.0.1");
// An empty host probes each listener at its own bound address.
std::vector<ordered_json> find_all_servers(const std::string& host = "");
std::string fmt_uptime(double seconds);
void print_server_table(const std::vector<ordered_json>& servers);

// ---- status and versions

ordered_json get_status();
std::optional<std::string> get_running_version();
std::string query_version(const std::string& host, int port);
std::string get_installed_version();
// What `<program> --version` prints after "vt-anpr ", or "unknown".
std::string program_version(const std::filesystem::path& program);

// ---- starts

// The vt-anpr program that children run, fixed at the first call (the command's start): the
// path the vt-anpr program registered at its start, else `vt-anpr` on PATH.
void set_program_path(const std::filesystem::path& program);
const std::filesystem::path& program_path();
std::filesystem::path server_log_path();
std::vector<std::string> server_command_line(const std::string& host, int port,
                                             const std::optional<std::string>& config_path, std::optional<int> threads);

struct StartOptions {
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<int> threads;
  std::optional<std::string> config_path;
};

// Ready: models loaded; NotReady: the readiness wait ran out, the server left running and
// recorded; Failed: refused, not started, or died while starting.
enum class StartOutcome { Ready, NotReady, Failed };

StartOutcome start_daemon(const std::string& host, int port,
                          const std::optional<std::string>& config_path = std::nullopt,
                          std::optional<int> threads = std::nullopt);
std::optional<pid_t> start_daemon_raw(const std::string& host, int port,
                                      const std::optional<std::string>& config_path = std::nullopt,
                                      std::optional<int> threads = std::nullopt);
bool wait_for_health(const std::string& host, int port, double timeout = 120);
bool start_foreground(const std::string& host, int port, const config::ServerConfig& config,
                      const StartOptions& options);
StartOutcome start_server(const StartOptions& options, bool daemon);

// ---- stop, restart, upgrade

bool stop_server(bool force = false, std::optional<int> target_port = std::nullopt,
                 std::optional<long long> target_pid = std::nullopt, bool stop_all = false);
StartOutcome restart_server(const StartOptions& options);
bool upgrade_server(const std::optional<std::string>& host, std::optional<int> port,
                    const std::optional<std::string>& pip_args);

// Called during every wait; it may throw to end the wait (the command line's Ctrl-C).
void set_wait_check(std::function<void()> check);

}  // namespace vantoria::daemon
