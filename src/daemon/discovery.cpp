/*
 * Recognises running servers by their health answer over plain HTTP and reports on them.
 * query_health is the base: the identity test, the listing, the status and the version lookups go
 * through it and treat a missing answer as no server or an unknown version. Listing starts from
 * the listening ports, while status starts from the configured port and the pid file. The pid file
 * is the shared state: get_status may delete it, so asking for status is not a pure read. The
 * installed version comes instead from running the program itself.
 */
#include <cmath>
#include <cstdio>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "config/server_settings.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"

namespace vantoria::daemon {

using namespace std::chrono_literals;

namespace {

// The type is checked before get, which would throw on a server_id that is not text; another
// program's JSON then simply counts as not ours.
bool names_us(const std::optional<ordered_json>& answer) {
  if (!answer) return false;
  const auto it = answer->find("server_id");
  return it != answer->end() && it->is_string() && it->get<std::string>() == "vantoria-anpr";
}

// Text is returned bare because dump would put quotes around it; numbers such as a pid go through
// dump.
std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Text longer than the column is kept whole, pushing the rest of its row to the right.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t shown = text.size();  // values are ASCII
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

std::string probe_host(const std::string& bound_address) {
  if (bound_address.empty() || bound_address == "*" || bound_address == "0.0.0.0") return "127.0.0.1";
  if (bound_address == "::") return "::1";
  return bound_address;
}

std::string base_url(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ordered_json> query_health(int port, const std::string& host, std::chrono::seconds timeout) {
  http::Request request;
  request.url = base_url(host, port) + "/api/health";
  request.https_only = false;
  request.proxy_from_environment = false;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  try {
    // Text that is not JSON throws here and ends, like a failed request, in nullopt; JSON that is
    // not an object falls through to the same result.
    auto answer = ordered_json::parse(http::perform(request).body);
    if (answer.is_object()) return answer;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_anpr_server(int port, const std::string& host) { return names_us(query_health(port, host)); }

std::vector<ordered_json> find_all_servers(const std::string& host) {
  const auto our_pid = read_our_pid();
  const int our_port = config::load_server_config().server.port.get();
  std::vector<ordered_json> servers;
  for (const auto& listener : list_listening_ports()) {
    // Another user's server is not ours to list or stop.
    if (!is_own_process(listener.pid)) continue;
    // Probes run one after another, so each silent listener can add the full default timeout of 3
    // s.
    const auto answer = query_health(listener.port, host.empty() ? probe_host(listener.address) : host);
    if (!names_us(answer)) continue;
    const ordered_json uptime = answer->contains("uptime") ? (*answer)["uptime"] : ordered_json(0);
    // A non-zero recorded pid decides alone, even if another server holds the configured port; the
    // port is compared only when no usable pid is recorded.
    const bool ours = our_pid && *our_pid != 0 ? *our_pid == listener.pid : listener.port == our_port;
    ordered_json record;
    record["pid"] = listener.pid;
    record["port"] = listener.port;
    record["version"] = answer->contains("version") ? (*answer)["version"] : ordered_json("?");
    record["uptime"] = uptime;
    // An uptime that is not a number stays as received in the record but is shown as "0s".
    record["uptime_str"] = fmt_uptime(uptime.is_number() ? uptime.get<double>() : 0.0);
    record["ours"] = ours;
    servers.push_back(std::move(record));
  }
  return servers;
}

// Seconds and minutes are rounded; from an hour up, both units are floored and a zero second unit
// is dropped. 7500 gives "2h 5m", 7200 gives "2h" and 90000 gives "1d 1h".
std::string fmt_uptime(double s) {
  if (s < 60) return fixed(s, 0) + "s";
  if (s < 3600) return fixed(s / 60, 0) + "m";
  if (s < 86400) {
    const long long h = static_cast<long long>(std::floor(s / 3600));
    const long long m = static_cast<long long>(std::floor(std::fmod(s, 3600) / 60));
    return m != 0 ? std::to_string(h) + "h " + std::to_string(m) + "m" : std::to_string(h) + "h";
  }
  const long long d = static_cast<long long>(std::floor(s / 86400));
  const long long h = static_cast<long long>(std::floor(std::fmod(s, 86400) / 3600));
  return h != 0 ? std::to_string(d) + "d " + std::to_string(h) + "h" : std::to_string(d) + "d";
}

void print_server_table(const std::vector<ordered_json>& servers) {
  say();
  say("  " + padded("#", 3) + " " + padded("PID", 8) + " " + padded("Port", 7) + " " + padded("Version", 10) + " " +
      padded("Uptime", 10));
  bool any_ours = false;
  std::size_t position = 0;
  for (const auto& s : servers) {
    const bool ours = s.at("ours").is_boolean() && s.at("ours").get<bool>();
    any_ours = any_ours || ours;
    say("  " + padded(std::to_string(++position), 3) + " " + padded(text_of(s.at("pid")), 8) + " " +
        padded(text_of(s.at("port")), 7) + " " + padded(text_of(s.at("version")), 10) + " " +
        padded(text_of(s.at("uptime_str")), 10) + " " + (ours ? "* (current)" : ""));
  }
  say();
  say(std::to_string(servers.size()) + " ANPR server(s) running." + (any_ours ? " * = matches current config." : ""));
}

ordered_json get_status() {
  const auto config = config::load_server_config();
  const std::string host = config.server.host.get();
  const int port = config.server.port.get();
  std::optional<long long> pid;
  if (std::filesystem::exists(get_pid_file())) {
    pid = read_our_pid();
    // The file exists but holds no integer, so it can identify no process.
    if (!pid) remove_pid_file();
  }
  const auto listener = find_listener_on_port(port);
  // The process actually holding the port outranks the recorded pid, which may be stale.
  if (listener && listener->pid > 0) pid = listener->pid;
  // Probed where the listener is bound, so a server on one address of this machine is found.
  const std::string probe = listener ? probe_host(listener->address) : probe_host(host);
  // The order matters: the pid must be positive before it is cast and looked up, and the HTTP
  // probe, the slowest test, runs only once the process checks pass.
  const bool running = pid && *pid > 0 && is_process_alive(*pid) && is_own_process(static_cast<pid_t>(*pid)) &&
                       is_anpr_server(port, probe);
  ordered_json status;
  status["running"] = running;
  status["pid"] = running ? ordered_json(*pid) : ordered_json(nullptr);
  status["host"] = host;
  status["port"] = port;
  status["url"] = base_url(host, port);
  if (!running) {
    // A server still loading (no port yet) keeps its record.
    const auto recorded = read_our_pid();
    if (!recorded || !is_server_run_process(static_cast<pid_t>(*recorded))) remove_pid_file();
  }
  return status;
}

// Asks twice, first for status and then for the version, so a server that goes away in between
// gives nullopt; one that answers without a version gives "unknown".
std::optional<std::string> get_running_version() {
  const auto status = get_status();
  if (!status["running"].get<bool>()) return std::nullopt;
  const auto answer = query_health(status["port"].get<int>(), status["host"].get<std::string>(), 5s);
  if (!answer) return std::nullopt;
  return answer->contains("version") ? text_of((*answer)["version"]) : "unknown";
}

std::string query_version(const std::string& host, int port) {
  const auto answer = query_health(port, host, 5s);
  if (!answer || !answer->contains("version")) return "unknown";
  return text_of((*answer)["version"]);
}

std::string program_version(const std::filesystem::path& program) {
  try {
    const auto r = process::run_capture({program.string(), "--version"}, 30s);
    if (!r.code || *r.code != 0) return "unknown";
    const std::string line = pycompat::strip(r.out);
    // The last " v" is taken and skipped: "vt-anpr v1.4.0" gives "1.4.0". Nothing after it counts
    // as unknown.
    const auto v = line.rfind(" v");
    if (v == std::string::npos || v + 2 >= line.size()) return "unknown";
    return line.substr(v + 2);
  } catch (const std::exception&) {
    return "unknown";
  }
}

std::string get_installed_version() { return program_version(program_path()); }

}  // namespace vantoria::daemon
