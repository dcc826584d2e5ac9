/*
 * Starts the server, either as a detached child or inside the calling process. start_server merges
 * the options into the configuration, looks for a server that is already running and hands over to
 * one of the two paths. The detached path spawns the program, records its pid, polls the health
 * endpoint until the models are loaded and then checks who really holds the port. Its steps run
 * under the start lock, so the order of check, spawn and record holds against a second start.
 * start_daemon_raw and wait_for_health offer the spawn and the wait separately, without a pid
 * file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "config/paths.hpp"
#include "config/server_settings.hpp"
#include "config/text_file.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"
#include "server/run.hpp"

namespace vantoria::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Follows Python's idea of truth: a missing key, null, 0, an empty string and an empty array or
// object are false. The string "false" is therefore true.
bool truthy(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

// Spawns `vt-anpr server run` in its own session, output appended to the server log.
pid_t spawn_server(const std::string& host, int port, const std::optional<std::string>& config_path,
                   std::optional<int> threads) {
  const fs::path log = server_log_path();
  // The log names plates and client addresses: for the owner only.
  files::make_directories(log.parent_path(), 0700);
  // O_APPEND keeps the output of earlier runs and lets stdout and stderr share one descriptor
  // without overwriting each other. The mode takes effect only when the file is created.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError(files::os_error_text(errno, log));
  process::SpawnOptions options;
  options.argv = server_command_line(host, port, config_path, threads);
  options.new_session = true;
  // Detached: a server in its own session must not read the terminal it left.
  options.in = process::Stdio::Null;
  options.out = process::Stdio::Fd;
  options.err = process::Stdio::Fd;
  options.fd = fd;
  options.env = launcher_env();
  try {
    // The child has its own copy of the descriptor once it is spawned, so ours is closed on
    // success and on failure alike.
    const auto child = process::Child::spawn(options);
    ::close(fd);
    return child->pid();
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Before any spawn: nothing of ours or anybody else's may hold the port.
bool refuse_occupied_port(const std::string& host, int port) {
  const auto listener = find_listener_on_port(port);
  if (!listener) return false;
  // Counts as our server only if the process belongs to this user and also answers as one on the
  // address it listens on. The port is refused in both cases; only the message differs.
  if (is_own_process(listener->pid) && is_anpr_server(port, probe_host(listener->address))) {
    say("Server already running (PID: " + std::to_string(listener->pid) + ")");
    say("URL: " + base_url(host, port));
  } else {
    say("Port " + std::to_string(port) + " is in use by another application (PID " + std::to_string(listener->pid) +
        ").");
  }
  return true;
}

// If the child has already exited there is no handle to open and nothing is signalled.
void stop_child(pid_t pid) {
  if (const auto handle = ProcessHandle::open(pid)) kill_pid(*handle);
}

}  // namespace

namespace {
std::optional<fs::path> registered_program;
}

// Has to come before the first call of program_path, which settles its answer for the rest of the
// process.
void set_program_path(const fs::path& program) { registered_program = program; }

const fs::path& program_path() {
  // Only the vt-anpr program registers itself: a test program or Python calling the manager
  // must start `vt-anpr`, never another copy of itself.
  static const fs::path path = [] {
    if (registered_program) return *registered_program;
    // If PATH has no match either, the bare name is passed on and the spawn has to cope with it.
    if (auto found = process::which("vt-anpr")) return *found;
    return fs::path("vt-anpr");
  }();
  return path;
}

fs::path server_log_path() { return config::get_config_dir() / "logs" / "server.log"; }

// "server" and "run" must stay the first two arguments, because is_server_run_process recognises a
// running server by them. An empty config path and a thread count of zero or less are left out.
std::vector<std::string> server_command_line(const std::string& host, int port,
                                             const std::optional<std::string>& config_path,
                                             std::optional<int> threads) {
  std::vector<std::string> argv{program_path().string(), "server", "run", "--host", host, "--port",
                                std::to_string(port)};
  if (config_path && !config_path->empty()) {
    argv.push_back("--config");
    argv.push_back(*config_path);
  }
  if (threads && *threads > 0) {
    argv.push_back("--threads");
    argv.push_back(std::to_string(*threads));
  }
  return argv;
}

StartOutcome start_daemon(const std::string& host, int port, const std::optional<std::string>& config_path,
                          std::optional<int> threads) {
  if (refuse_occupied_port(host, port)) return StartOutcome::Failed;
  const pid_t child = spawn_server(host, port, config_path, threads);
  // Recorded before the models are loaded, so that other commands can find the server while it is
  // still loading. Each failure path below has to remove the file again.
  write_pid_file(child);
  const std::string log = server_log_path().string();
  // Gives a server that exits at once the time to do so, which is then reported before any
  // progress output appears.
  pause_for(2s);
  if (!is_process_alive(child)) {
    remove_pid_file();
    say("Error: Server failed to start. Check logs:");
    say("  " + log);
    return StartOutcome::Failed;
  }
  say("Starting server (PID: " + std::to_string(child) + ")...");
  say_partial("  Loading models");
  const auto deadline = Clock::now() + readiness_timeout();
  std::optional<ordered_json> ready;
  while (Clock::now() < deadline) {
    // Checked in every round, so a crash ends the wait early instead of using up the whole
    // timeout.
    if (!is_process_alive(child)) {
      say();
      say("Error: Server process died during startup. Check logs:");
      say("  " + log);
      remove_pid_file();
      return StartOutcome::Failed;
    }
    // No answer and an answer without loaded models are treated alike: print a dot and try again.
    if (auto answer = query_health(port, host, 3s); answer && truthy(*answer, "models_loaded")) {
      ready = std::move(answer);
      break;
    }
    say_partial(".");
    pause_for(2s);
  }
  // The child and its pid file are left in place on a timeout, since loading may still finish and
  // the status command needs the file.
  if (!ready) {
    say();
    say("  Timeout waiting for models (server may still be loading).");
    say("  Check: vt-anpr server status");
    say("  Logs:  " + log);
    return StartOutcome::NotReady;
  }
  // Ready counts only when the answer came from our child, not from whatever holds the port. A
  // child that runs the server as its own child (a wrapper program) leaves it in the session it
  // leads: that listener is the server to record.
  if (const auto listener = find_listener_on_port(port);
      listener && listener->pid != child && listener->pid > 0 && ::getsid(listener->pid) == child) {
    // Replaces the wrapper's pid, so that later checks and stops act on the server itself. If no
    // listener was found at all, neither branch runs and the spawned pid stays on record.
    write_pid_file(listener->pid);
  } else if (listener && listener->pid != child) {
    say();
    // Another process holds the port, so our child is stopped first and its record removed
    // afterwards.
    stop_child(child);
    remove_pid_file();
    say("Port " + std::to_string(port) + " is in use by another application (PID " + std::to_string(listener->pid) +
        ").");
    return StartOutcome::Failed;
  }
  // mmc_available decides whenever the key is present, even if it is false; mmc_enabled counts
  // only in its absence.
  const bool mmc = ready->contains("mmc_available") ? truthy(*ready, "mmc_available") : truthy(*ready, "mmc_enabled");
  say(std::string(" done!") + (mmc ? " \u00b7 MMC On" : ""));
  say("  Dashboard: " + base_url(host, port));
  say("  API Docs:  " + base_url(host, port) + "/docs");
  say("  Logs:      " + log);
  return StartOutcome::Ready;
}

// Leaves the tracking to the caller, who gets the pid but no pid file. nullopt stands both for an
// occupied port and for a child that ended within the first two seconds.
std::optional<pid_t> start_daemon_raw(const std::string& host, int port, const std::optional<std::string>& config_path,
                                      std::optional<int> threads) {
  if (refuse_occupied_port(host, port)) return std::nullopt;
  const pid_t child = spawn_server(host, port, config_path, threads);
  pause_for(2s);
  if (!is_process_alive(child)) return std::nullopt;
  return child;
}

// The timeout is in seconds, and zero or less returns false without a query. Progress is printed
// only when the server answers but is still loading.
bool wait_for_health(const std::string& host, int port, double timeout) {
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  const auto deadline = Clock::now() + span;
  while (Clock::now() < deadline) {
    if (const auto answer = query_health(port, host, 5s)) {
      if (truthy(*answer, "models_loaded")) return true;
      // Works back from the deadline: with a timeout of 60 and 48 s left, 12 s have passed.
      const double elapsed = timeout - std::chrono::duration<double>(deadline - Clock::now()).count();
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.0f", elapsed);
      say(std::string("    ... models loading (") + buffer + "s)");
    }
    pause_for(2s);
  }
  return false;
}

// Blocks until the server ends, and returns true if it ended with code 0. No pid file is written
// on this path.
bool start_foreground(const std::string& host, int port, const config::ServerConfig& config,
                      const StartOptions& options) {
  const std::string rule(60, '=');
  say(rule);
  say("  Vantoria ANPR Server");
  say(rule);
  say("  Dashboard: " + base_url(host, port));
  say("  API Docs:  " + base_url(host, port) + "/docs");
  say("  Threads:   " + config.server.threads_shown);
  say(rule);
  say("  Press Ctrl+C to stop");
  say();
  server::RunOptions run;
  run.host = host;
  run.port = port;
  run.config_file = options.config_path;
  if (options.threads && *options.threads > 0) run.threads = options.threads;
  const char* started_by = std::getenv("VANTORIA_ANPR_STARTED_BY");
  // The same default that launcher_env gives to a detached server.
  run.started_by = started_by != nullptr ? std::string(started_by) : std::string("sdk-cli");
  return server::run_server(run) == 0;
}

StartOutcome start_server(const StartOptions& options, bool daemon) {
  const bool own_file = options.config_path && !options.config_path->empty();
  config::ServerConfig config =
      own_file ? config::load_server_config(fs::path(*options.config_path)) : config::load_server_config();
  // An empty host and a zero port or thread count mean "not given".
  config.set_server_values(options.host && !options.host->empty() ? options.host : std::nullopt,
                           options.port && *options.port != 0 ? options.port : std::nullopt,
                           options.threads && *options.threads != 0 ? options.threads : std::nullopt);
  const std::string host = config.server.host.get();
  const int port = config.server.port.get();

  // A second start at the same time waits here and then finds the first one's server.
  std::optional<StartLock> lock;
  // Only a detached start takes the lock, which lasts until this function returns; a foreground
  // start would hold it for the server's whole life. It must be taken before the status is read,
  // or two starts could both find no server and each spawn one.
  if (daemon) lock.emplace();
  const auto status = get_status();
  std::optional<long long> running_pid;
  if (status["running"].get<bool>()) running_pid = status["pid"].get<long long>();
  // A server still loading has no port yet; its pid file names it.
  else if (const auto recorded = read_our_pid(); recorded && is_server_run_process(static_cast<pid_t>(*recorded)))
    running_pid = recorded;
  // A server that was already there gives Failed, so a caller cannot mistake it for one started by
  // this call.
  if (running_pid) {
    say("Server already running (PID: " + std::to_string(*running_pid) + ")");
    say("URL: " + base_url(host, port));
    return StartOutcome::Failed;
  }
  if (daemon) return start_daemon(host, port, options.config_path, options.threads);
  // start_daemon makes this check itself, so only the foreground path needs it here.
  if (refuse_occupied_port(host, port)) return StartOutcome::Failed;
  // Reached only once the foreground server has ended, so Ready here means a run that finished
  // with code 0, not one that is now serving.
  return start_foreground(host, port, config, options) ? StartOutcome::Ready : StartOutcome::Failed;
}

}  // namespace vantoria::daemon
