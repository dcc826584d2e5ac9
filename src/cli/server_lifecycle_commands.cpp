// The server lifecycle commands, which drive the process manager. An operation that did not
// succeed ends the run with status 1, so scripts and service managers can tell.

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/server_api.hpp"
#include "common/http_client.hpp"
#include "common/pycompat.hpp"
#include "daemon/daemon.hpp"

namespace vantoria::cli {

namespace {

using daemon::ordered_json;
using daemon::StartOutcome;

// Fixes the program path children run and lets Ctrl-C end the manager's waits.
void bind_manager() {
  // The returned path is not used; the call is made for its effect. Every command here calls
  // bind_manager before its first real call to the manager.
  daemon::program_path();
  daemon::set_wait_check([] { check_interrupt(); });
}

// Ends the command by exception, so nothing after a failed operation runs and the objects on the
// way out are still destroyed.
void succeed_or_exit(bool ok) {
  if (!ok) throw ExitRequest{1};
}

// Absent stays absent, so the manager can tell "not given" from a number. The cast checks no
// range: the value must already fit an int.
std::optional<int> as_int(std::optional<std::int64_t> value) {
  if (value) return static_cast<int>(*value);
  return std::nullopt;
}

// A template because start and restart bring different option types that share host, port and
// threads.
template <class Options>
daemon::StartOptions start_options(const Options& given) {
  daemon::StartOptions options;
  options.host = given.host;
  options.port = as_int(given.port);
  options.threads = as_int(given.threads);
  // Decided at compile time: an option type without a `config` member still compiles, and
  // config_path then keeps its initial value.
  if constexpr (requires { given.config; }) options.config_path = given.config;
  return options;
}

bool all_digits(const std::string& text) {
  const std::string t = pycompat::strip(text);
  // Blank text is no number, hence the test for empty, as all_of is true for an empty range. The
  // unsigned char matters because isdigit is undefined for negative values, which bytes above 127
  // can be in a plain char.
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A host that is only digits is a port typed in the wrong place. Nothing was done, so the run
// ends with status 1.
void refuse_numeric_host(const std::optional<std::string>& host, bool start) {
  if (!host || !all_digits(*host)) return;
  const std::string quoted = pycompat::repr(*host);
  if (start) {
    print_line();
    print_line("\u2717 Invalid --host value: " + quoted);
    print_line("   '" + *host + "' looks like a port number, not a hostname.");
    print_line("   Did you mean: vt-anpr server start --port " + *host + " ?");
    print_line("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
  } else {
    print_line();
    print_line("\u2717 Invalid --host: " + quoted + ". Did you mean --port " + *host + "?");
  }
  throw ExitRequest{1};
}

// Fetches a JSON object, or nothing on any failure: no connection, a time-out, bad JSON, or JSON
// that is not an object. The caller cannot tell these apart and treats them all as "no
// information".
std::optional<ordered_json> get_object(const std::string& url) {
  http::Request request;
  request.url = url;
  request.https_only = false;
  request.proxy_from_environment = false;
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(5);
  // The total limit also ends an answer that trickles in, which a limit on each wait alone might
  // let run on, so the status command is held up by five seconds at most per request.
  request.total_timeout = std::chrono::seconds(5);
  // Without the token a server bound beyond loopback shows only its public health keys.
  if (const std::string token = token_for(url); !token.empty()) request.headers.emplace_back("X-VT-ANPR-Token", token);
  try {
    auto value = ordered_json::parse(http::perform(request).body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Follows Python's spelling: true prints as "True" and null as "None". Strings come without
// quotes, and whole numbers, lists and maps as their JSON text.
std::string plain(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return pycompat::float_repr(value.get<double>());
  return value.dump();
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Judges JSON values of any kind without throwing: null, false, 0, [] and {} are false, so
// "healthy": 1 counts as healthy just as true does.
bool truthy(const ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

void cmd_server_start(const ServerStartOptions& options) {
  // Comes first, so a mistyped host ends the run before the manager is touched.
  refuse_numeric_host(options.host, true);
  bind_manager();
  // Ready alone is success; whatever other outcome the manager returns ends with status 1.
  succeed_or_exit(daemon::start_server(start_options(options), options.daemon) == StartOutcome::Ready);
}

void cmd_server_stop(const ServerStopOptions& options) {
  bind_manager();
  std::optional<long long> pid;
  if (options.target_pid) pid = *options.target_pid;
  // All selectors are passed on as given, with absent ones left empty; choosing between port,
  // process id and "all" is left to the manager.
  succeed_or_exit(daemon::stop_server(options.force, as_int(options.target_port), pid, options.stop_all));
}

void cmd_server_restart(const ServerRestartOptions& options) {
  refuse_numeric_host(options.host, false);
  bind_manager();
  succeed_or_exit(daemon::restart_server(start_options(options)) == StartOutcome::Ready);
}

void cmd_server_upgrade(const ServerUpgradeOptions& options) {
  refuse_numeric_host(options.host, false);
  bind_manager();
  succeed_or_exit(daemon::upgrade_server(options.host, as_int(options.port), options.pip_args));
}

void cmd_server_list() {
  bind_manager();
  const auto servers = daemon::find_all_servers();
  if (servers.empty()) {
    print_line();
    print_line("No ANPR servers running.");
    // An empty list is a valid answer, not a failure, so the command returns normally. The same
    // holds for cmd_server_status when no server runs.
    return;
  }
  daemon::print_server_table(servers);
}

// Reports in two stages: the process id and URL come from the manager, the rest from the server
// itself over HTTP. The second stage may be missing or break off without turning the command into
// a failure.
void cmd_server_status() {
  bind_manager();
  const auto status = daemon::get_status();
  if (!status["running"].get<bool>()) {
    print_line("Server is not running");
    print_line("  Installed version: " + daemon::get_installed_version());
    print_line("  Start with: vt-anpr server start --daemon");
    return;
  }
  const std::string url = status["url"].get<std::string>();
  print_line("Server running (PID: " + plain(status["pid"]) + ")");
  print_line("  URL: " + url);
  const auto health = get_object(url + "/api/health?detailed=true");
  // No usable health answer: the two lines above, which did not depend on it, are the whole
  // report.
  if (!health) return;
  try {
    const auto& h = *health;
    // `absent` is used for a missing key only; a null from the server is passed on and prints as
    // "None".
    const auto get = [&](const char* key, const ordered_json& absent) { return h.contains(key) ? h[key] : absent; };
    const std::string version = plain(get("version", "?"));
    print_line("  Version:  " + version);
    print_line("  Detector: " + plain(get("detector_version", "?")) + " (" + plain(get("sdk_version", "?")) + ")");
    print_line("  OCR:      " + plain(get("ocr_version", "?")));
    print_line("  Region:   " + plain(get("region", "?")));
    print_line("  Threads:  " + plain(get("threads", "?")));
    print_line("  Requests: " + plain(get("requests_served", 0)));
    print_line("  Errors:   " + plain(get("errors", 0)));
    // A value that is not numeric throws here and ends the report, leaving the lines already
    // printed. The units are chosen as in uptime_text: 300 shows "5m" and 5400 shows "1.5h".
    const double uptime = get("uptime", 0).get<double>();
    if (uptime < 60)
      print_line("  Uptime:   " + fixed(uptime, 0) + "s");
    else if (uptime < 3600)
      print_line("  Uptime:   " + fixed(uptime / 60, 0) + "m");
    else
      print_line("  Uptime:   " + fixed(uptime / 3600, 1) + "h");
    const ordered_json check = get("health_check", ordered_json::object());
    if (check.is_object() && !check.empty()) {
      print_line(std::string("  Health:   ") +
                 (truthy(check.value("healthy", ordered_json(false))) ? "OK" : "UNHEALTHY"));
      // A missing figure becomes 0, and 0 prints no line, so a server that does not report its
      // memory is not shown as using none.
      const double memory = check.value("memory_mb", ordered_json(0)).get<double>();
      if (memory != 0) print_line("  Memory:   " + fixed(memory, 0) + " MB");
    }
    // The older question of availability goes to mmc_available first; mmc_enabled counts only when
    // that key is absent, and with neither the answer is false.
    const ordered_json available = h.contains("mmc_available") ? h["mmc_available"] : get("mmc_enabled", false);
    // The second request is made only when the feature is available. If it then fails, the last
    // branch still says "Available", since the health answer has already settled that.
    if (!truthy(available)) {
      print_line("  MMC:      Unavailable");
    } else if (const auto mmc = get_object(url + "/api/mmc/status")) {
      const ordered_json limit = mmc->value("mmc_daily_limit", ordered_json(0));
      // The local engine has no usage figures, and a cloud account has none until its usage
      // query answers: neither is an error.
      if (limit.is_number() && limit.get<double>() > 0)
        print_line("  MMC:      Available (" + plain(mmc->value("mmc_calls_today", ordered_json(0))) + "/" +
                   plain(limit) + " today, " + plain(mmc->value("mmc_remaining", ordered_json(0))) + " remaining)");
      else if (mmc->contains("error"))
        print_line("  MMC:      Error - " + plain((*mmc)["error"]));
      else if (mmc->value("backend", ordered_json("")) == "local")
        print_line("  MMC:      Available (local)");
      else
        print_line("  MMC:      Available (quota unknown)");
    } else {
      print_line("  MMC:      Available (quota unknown)");
    }
    const std::string installed = daemon::get_installed_version();
    // Only two known versions can be compared: "?" means the server sent none and "unknown" that
    // the installed one was not found, so neither gives a warning. The test is for plain
    // inequality, so a server newer than the package is reported too.
    if (version != "?" && installed != "unknown" && version != installed) {
      print_line();
      print_line("  WARNING: Version mismatch!");
      print_line("    Running server:    " + version);
      print_line("    Installed package: " + installed);
      print_line("    Run: vt-anpr server upgrade");
    }
  } catch (const std::exception&) {
    // A value of the wrong kind ends the report quietly, like a failed probe.
  }
}

}  // namespace vantoria::cli
