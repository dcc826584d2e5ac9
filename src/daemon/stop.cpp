/*
 * Stops running ANPR servers and reports each result through say(). stop_server picks the route:
 * all servers, a given port, a given PID, or a search through the server table, the pid-file and
 * the configured port. A route ends with a PID on which a ProcessHandle is opened, and the kill
 * goes through that handle. The pid-file is shared state: it is cleared when its server is stopped
 * or when its record proves stale. A false result covers both a process that outlived the stop and
 * having found nothing to stop.
 */
#include <limits>

#include "config/server_settings.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"

namespace vantoria::daemon {

namespace {

std::string num(long long n) { return std::to_string(n); }

// The listener's own record for a process, so its health route is probed where it is bound.
std::optional<Listener> listener_of(pid_t pid) {
  // The first entry with this PID wins, so a process listening on several ports is judged by one
  // of them only.
  for (const auto& l : list_listening_ports())
    if (l.pid == pid) return l;
  return std::nullopt;
}

bool answers_as_ours(const Listener& listener) {
  // The order matters: the port is probed only after is_own_process has accepted the PID.
  return is_own_process(listener.pid) && is_anpr_server(listener.port, probe_host(listener.address));
}

// Termination with the stop's check: false (and the line) when the process outlived it.
bool terminate_or_report(const ProcessHandle& process, bool force) {
  if (kill_pid_with_signal(process, force)) return true;
  say("Could not stop PID " + num(process.pid()));
  return false;
}

void remove_pid_file_if(pid_t pid) {
  // The stopped server need not be the recorded one. If the file names 4100 and 5200 was stopped,
  // the file stays; a recorded 0 counts as no record.
  const auto recorded = read_our_pid();
  if (recorded && *recorded != 0 && *recorded == pid) remove_pid_file();
}

bool stop_by_port(int port, bool force) {
  const auto listener = find_listener_on_port(port);
  if (!listener || listener->pid == 0) {
    say("No server found on port " + num(port) + ".");
    return false;
  }
  // One handle serves both steps: it is opened before the identity check and the same handle is
  // passed to the kill.
  const auto handle = ProcessHandle::open(listener->pid);
  if (!handle || !answers_as_ours(*listener)) {
    say("No ANPR server found on port " + num(port) + ".");
    say("(Port " + num(port) + " is in use by another application \u2014 refusing to kill PID " + num(listener->pid) +
        ")");
    return false;
  }
  if (!terminate_or_report(*handle, force)) return false;
  remove_pid_file_if(listener->pid);
  say("Server stopped (PID: " + num(listener->pid) + ", port " + num(port) + ")");
  return true;
}

bool stop_by_pid(long long pid, bool force) {
  // The range test must come before the cast. With a 32-bit pid_t, 4294967297 would otherwise wrap
  // to 1 and name an unrelated process.
  const auto handle = pid > 0 && pid <= std::numeric_limits<pid_t>::max() && is_process_alive(pid)
                          ? ProcessHandle::open(static_cast<pid_t>(pid))
                          : std::nullopt;
  if (!handle) {
    say("No process found with PID " + num(pid) + ".");
    return false;
  }
  const auto listener = listener_of(handle->pid());
  // Either proof is enough. The second one covers a server that has no listener yet or does not
  // answer its probe.
  const bool ours = (listener && answers_as_ours(*listener)) || is_server_run_process(handle->pid());
  // Here force also overrides the identity check, besides being handed on to the kill. The port
  // route has no such override.
  if (!ours && !force) {
    say("PID " + num(pid) + " is not an ANPR server \u2014 refusing to kill.");
    say("(Use --force to override, but double-check the PID first:");
    say("   ps -p " + num(pid) + " -o pid,user,command )");
    return false;
  }
  if (!ours) say("\u26a0\ufe0f  PID " + num(pid) + " is not a known ANPR server, killing anyway (--force).");
  if (!terminate_or_report(*handle, force)) return false;
  remove_pid_file_if(handle->pid());
  if (listener && listener->port != 0)
    say("Server stopped (PID: " + num(pid) + ", port " + num(listener->port) + ")");
  else
    say("Server stopped (PID: " + num(pid) + ")");
  return true;
}

// Keeps going after a failure, so one stubborn process does not shield the rest. With three
// servers of which one survives, two are stopped, the result is false and the pid-file stays.
bool stop_all_servers(bool force) {
  const auto servers = find_all_servers();
  if (servers.empty()) {
    say("No ANPR servers running.");
    return false;
  }
  say("Stopping " + num(static_cast<long long>(servers.size())) + " server(s)...");
  bool all_gone = true;
  for (const auto& s : servers) {
    const auto pid = s["pid"].get<pid_t>();
    const auto handle = ProcessHandle::open(pid);
    // Gone since discovery counts as stopped.
    if (handle && !kill_pid_with_signal(*handle, force)) {
      say("Could not stop PID " + num(pid));
      all_gone = false;
      continue;
    }
    say("  Stopped PID " + num(pid) + " (port " + num(s["port"].get<int>()) + ")");
  }
  if (!all_gone) return false;
  remove_pid_file();
  say("All " + num(static_cast<long long>(servers.size())) + " server(s) stopped.");
  return true;
}

}  // namespace

// The targets have a fixed precedence: stop_all, then port, then PID. A port or PID of 0 counts as
// not given and leads to the search below.
bool stop_server(bool force, std::optional<int> target_port, std::optional<long long> target_pid, bool stop_all) {
  if (stop_all) return stop_all_servers(force);
  if (target_port && *target_port != 0) return stop_by_port(*target_port, force);
  if (target_pid && *target_pid != 0) return stop_by_pid(*target_pid, force);

  const auto servers = find_all_servers();
  // With several servers running, only the first entry marked "ours" may be stopped without an
  // explicit target; if none is marked, nothing is signalled.
  if (servers.size() > 1) {
    print_server_table(servers);
    say();
    const ordered_json* marked = nullptr;
    for (const auto& s : servers)
      if (s["ours"].get<bool>()) {
        marked = &s;
        break;
      }
    if (marked == nullptr) {
      say("None marked as current config. Use --port, --pid, or --all.");
      return false;
    }
    const auto pid = (*marked)["pid"].get<pid_t>();
    say("Stopping current config server (PID " + num(pid) + ", port " + num((*marked)["port"].get<int>()) + ")...");
    // No handle means the process has already gone, which counts as a successful stop.
    if (const auto handle = ProcessHandle::open(pid); handle && !terminate_or_report(*handle, force)) return false;
    remove_pid_file();
    say("Server stopped (PID: " + num(pid) + ")");
    say();
    say("Tip: use --all to stop all, or --port/--pid to target a specific one.");
    return true;
  }

  const auto recorded = read_our_pid();
  if (recorded && *recorded != 0 && is_process_alive(*recorded)) {
    const auto pid = static_cast<pid_t>(*recorded);
    const auto handle = ProcessHandle::open(pid);
    // Without a handle the listener stays empty, and the condition below then fails on the handle
    // as well.
    const auto listener = handle ? listener_of(pid) : std::nullopt;
    const bool serving = listener && answers_as_ours(*listener);
    // Our own `server run` that cannot be reached yet (still loading, or bound elsewhere) is
    // still the recorded server.
    if (handle && (serving || is_server_run_process(pid))) {
      if (!terminate_or_report(*handle, force)) return false;
      remove_pid_file();
      if (listener)
        say("Server stopped (PID: " + num(pid) + ", port " + num(listener->port) + ")");
      else
        say("Server stopped (PID: " + num(pid) + ")");
      return true;
    }
    // Reached when the recorded PID is alive but fails both identity checks, for example after the
    // number was reused, or when no handle could be opened. Control then falls through to the
    // configured port instead of returning.
    say("Stale pid-file (PID " + num(pid) + " is not an ANPR server) \u2014 clearing it.");
    remove_pid_file();
  } else {
    // The record is absent, 0 or names a dead process, so it is of no use to later calls.
    remove_pid_file();
  }

  // Last resort for a server the pid-file does not lead to: whatever listens on the configured
  // port, subject to the same identity check as an explicit port.
  const int port = config::load_server_config().server.port.get();
  if (const auto listener = find_listener_on_port(port); listener && listener->pid != 0) {
    const auto handle = ProcessHandle::open(listener->pid);
    if (!handle || !answers_as_ours(*listener)) {
      say("Port " + num(port) + " is in use by another application (PID " + num(listener->pid) + ").");
      say("Refusing to kill a non-ANPR process.");
      say("(If you're sure, use: vt-anpr server stop --pid " + num(listener->pid) + " --force)");
      return false;
    }
    if (!terminate_or_report(*handle, force)) return false;
    say("Server stopped (PID: " + num(listener->pid) + ", found on port " + num(port) + ")");
    return true;
  }
  say("Server is not running");
  return false;
}

}  // namespace vantoria::daemon
