/*
 * Replaces the installed vt-anpr program with the newest release and moves a running server over
 * to it. install_latest_release swaps the program file and returns an Installed that still holds
 * the previous one. upgrade_server then tries a new server on a temporary port while the old one
 * keeps serving. Until that trial is healthy, a failure puts the old file back; afterwards the
 * previous file is deleted, the old server is stopped and a new one is started on the real port.
 * restart_server is the plain stop, pause and start.
 */
#include <unistd.h>

#include <cstdlib>

#include "common/download.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/pycompat.hpp"
#include "common/release_installer.hpp"
#include "config/server_settings.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"

namespace vantoria::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRule(60, '=');
constexpr const char* kUserAgent = "vantoria-anpr";
constexpr const char* kUnchanged = "  Old server unchanged \u2014 no downtime.";

std::string releases_base() {
  // An empty variable counts as unset. Trailing slashes are stripped because callers append a path
  // that begins with one: "anpr//" becomes "anpr".
  const char* set = std::getenv("VANTORIA_ANPR_RELEASES_URL");
  std::string base = set != nullptr && *set != '\0' ? set : "https://releases.vantoria.example/anpr";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The program file replaced by a release; the previous one kept beside it until committed.
class Installed {
 public:
  Installed(fs::path program, fs::path previous) : program_(std::move(program)), previous_(std::move(previous)) {}
  // Renaming over the new program restores the old one in a single step. The error_code overload
  // reports through ec instead of throwing, here and in commit().
  void rollback() {
    std::error_code ec;
    fs::rename(previous_, program_, ec);
    done_ = true;
  }
  // Deletes the only copy of the old program, so rollback() has nothing to restore after this.
  void commit() {
    std::error_code ec;
    fs::remove(previous_, ec);
    done_ = true;
  }
  ~Installed() {
    // Leaving scope undecided keeps the new program. A failure path that wants the old one back
    // must therefore call rollback() before it returns.
    if (!done_) commit();
  }

 private:
  fs::path program_, previous_;
  bool done_ = false;
};

// Downloads the newest release archive for this machine, checks it against the SHA-256 the
// release service publishes, stages it beside the program and renames its vt-anpr into place.
std::unique_ptr<Installed> install_latest_release() {
  http::Request request;
  request.url = releases_base() + "/vt-anpr/releases/latest";
  request.connect_timeout = 30s;
  request.read_timeout = 30s;
  ordered_json record;
  try {
    // Parsing sits inside the same try as the request, so a malformed body is reported as a
    // release service error too.
    record = ordered_json::parse(http::perform(request).body);
  } catch (const std::exception& e) {
    throw OSError("release service: " + download::describe_http_error(e));
  }
  const auto [system, arch] = release::os_arch();
  const std::string asset_name = "vt-anpr-" + system + "-" + arch + ".tar.gz";
  const ordered_json* asset = nullptr;
  // The scan does not stop at a match, so the last asset of that name is taken. An entry without a
  // name yields null, which equals no string.
  if (record.is_object() && record.contains("assets") && record["assets"].is_array())
    for (const auto& a : record["assets"])
      if (a.is_object() && a.value("name", ordered_json()) == asset_name) asset = &a;
  if (asset == nullptr) throw RuntimeError("the release has no " + asset_name);
  const std::string digest = lower(asset->value("digest", std::string()));
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The text was lowered beforehand, so
  // upper-case digits pass as well, and a missing digest arrives here as an empty string and is
  // refused.
  if (digest.rfind("sha256:", 0) != 0 || digest.size() != 71 ||
      digest.find_first_not_of("0123456789abcdef", 7) != std::string::npos)
    throw RuntimeError("the release service publishes no SHA-256 for " + asset_name + "; refused");
  const std::string url = asset->value("browser_download_url", std::string());
  if (url.empty()) throw RuntimeError("the release names no download address");

  const fs::path& program = program_path();
  const fs::path dir = program.parent_path();
  // Staged beside the program (one file system for the rename); never committed as a folder,
  // so the staging folder goes when the installer does.
  release::Installer installer(dir / ".vt-anpr-upgrade", std::string(kUserAgent));
  const fs::path* staged = nullptr;
  try {
    staged = &installer.stage({"", asset_name, url, digest.substr(7)}, 600s);
  } catch (const fs::filesystem_error&) {
    throw OSError("cannot create a folder in " + dir.string());
  }
  const auto found = release::find_in_tree(staged->string(), "vt-anpr");
  // Checked while the installed program is still untouched: the file must be regular and
  // executable by this process.
  if (!found || !fs::is_regular_file(*found) || ::access(found->c_str(), X_OK) != 0)
    throw RuntimeError("the release archive holds no vt-anpr program");
  const fs::path previous = dir / (program.filename().string() + ".previous");
  // The old program is moved aside first and the new one moved in second. If the first rename
  // throws, nothing has changed; the second reports through ec so that the first can be undone
  // before the error is raised.
  fs::rename(program, previous);
  std::error_code ec;
  fs::rename(*found, program, ec);
  if (ec) {
    fs::rename(previous, program);
    throw OSError("cannot put the new program in place: " + ec.message());
  }
  return std::make_unique<Installed>(program, previous);
}

double ready_seconds() { return std::chrono::duration<double>(readiness_timeout()).count(); }

// Applies the same two proofs as the stop does, but the first listener found for the PID settles
// the second. A PID of 0, meaning none was recorded, is rejected at once.
bool still_our_server(long long pid) {
  if (pid <= 0) return false;
  const auto p = static_cast<pid_t>(pid);
  if (is_server_run_process(p)) return true;
  for (const auto& l : list_listening_ports())
    if (l.pid == p) return is_own_process(p) && is_anpr_server(l.port, probe_host(l.address));
  return false;
}

}  // namespace

StartOutcome restart_server(const StartOptions& options) {
  // The result is ignored on purpose of the sequence: having no server to stop must not prevent
  // the start.
  stop_server();
  pause_for(1s);
  return start_server(options, true);
}

bool upgrade_server(const std::optional<std::string>& host_arg, std::optional<int> port_arg,
                    const std::optional<std::string>& pip_args) {
  // Read before the install, because it is compared with the version of the replaced program file
  // afterwards.
  const std::string installed = get_installed_version();
  const auto status = get_status();
  const bool running = status["running"].get<bool>();
  const long long old_pid = status["pid"].is_null() ? 0 : status["pid"].get<long long>();
  const auto config = config::load_server_config();
  // An empty host or a port of 0 counts as not given and falls back to the configuration.
  const std::string host = host_arg && !host_arg->empty() ? *host_arg : config.server.host.get();
  const int port = port_arg && *port_arg != 0 ? *port_arg : config.server.port.get();
  // The trial server needs a port of its own while the old one holds the real one: 8000 gives
  // 8001.
  const int temp_port = port + 1;

  say(kRule);
  say("  Vantoria ANPR Server \u2014 Seamless Upgrade");
  say(kRule);
  say("  Installed version:  " + installed);
  if (running) {
    say("  Running version:    " + get_running_version().value_or("None") + " (PID: " + std::to_string(old_pid) + ")");
    say("  Old server stays live until the swap");
  } else {
    say("  Running version:    (not running)");
  }
  if (pip_args && !pip_args->empty()) say("  Warning: --pip-args is ignored (vt-anpr installs release archives).");

  say();
  say("[1/5] Upgrading package (old server still serving)...");
  std::unique_ptr<Installed> install;
  try {
    install = install_latest_release();
  } catch (const std::exception& e) {
    say("  pip upgrade FAILED (exit code 1)");
    say("    " + std::string(e.what()));
    say(kUnchanged);
    return false;
  }
  const std::string fresh = program_version(program_path());
  // Equal versions change only this line. The file has already been replaced, and a running server
  // still goes through the swap.
  say(fresh == installed ? "  Already at latest version (" + fresh + ")" : "  Upgraded: " + installed + " -> " + fresh);

  // With no server running there is no trial to wait for, so the new program is kept at once.
  if (!running) {
    install->commit();
    say();
    say("[2/5] Server was not running \u2014 skip seamless swap");
    say("[3/5] Skip");
    say("[4/5] Skip");
    say("[5/5] Package upgraded to " + fresh);
    say("  Start with: vt-anpr server start --daemon");
    say(kRule);
    return true;
  }

  say("[2/5] Starting new server on temp port " + std::to_string(temp_port) + " (old still on " + std::to_string(port) +
      ")...");
  const auto temp_pid = start_daemon_raw(host, temp_port);
  if (!temp_pid) {
    install->rollback();
    say("  Failed to start new server on temp port.");
    say(kUnchanged);
    return false;
  }
  say("[3/5] Waiting for new server to load models...");
  if (!wait_for_health(host, temp_port, ready_seconds())) {
    say("  New server failed health check. Killing it.");
    // The trial server is ended before the old file is put back, so it does not linger on the
    // temporary port.
    stop_session(*temp_pid);
    install->rollback();
    say(kUnchanged);
    return false;
  }
  say("  New server healthy! (version: " + query_version(host, temp_port) + ")");
  // Point of no return: the new program has proved that it can serve, and the failures below no
  // longer restore the old one.
  install->commit();

  say("[4/5] Swapping: kill old (PID " + std::to_string(old_pid) + "), restart new on port " + std::to_string(port) +
      "...");
  // The trial server is not moved to the real port. It ends here, and start_daemon launches
  // another process below.
  stop_session(*temp_pid);
  // The old pid is checked again right before its signal: it may have changed hands meanwhile.
  if (still_our_server(old_pid))
    if (const auto old = ProcessHandle::open(static_cast<pid_t>(old_pid))) kill_pid(*old);
  remove_pid_file();
  // Waits at most 10 x 300 ms = 3 s for the old process to go, since it would still hold the port.
  // The loop ends early once the process is gone, and the start is attempted either way.
  for (int i = 0; i < 10 && is_process_alive(old_pid); ++i) pause_for(300ms);
  if (start_daemon(host, port) == StartOutcome::Failed) {
    say("  CRITICAL: Failed to start on real port after swap!");
    say("  Try manually: vt-anpr server start --daemon");
    return false;
  }
  say("[5/5] Verifying on port " + std::to_string(port) + "...");
  // A server that stays silent here is reported but does not turn the upgrade into a failure,
  // because it may still be loading.
  if (wait_for_health(host, port, ready_seconds())) {
    const std::string live = query_version(host, port);
    say("  Server live! Version: " + live);
    // Without a shared port the old server is gone before the new one listens.
    say(live == fresh ? "  Upgrade verified \u2014 the port was closed briefly while the new server started."
                      : "  Version mismatch (expected " + fresh + ", got " + live + ")");
  } else {
    say("  Server not responding yet (may still be loading models).");
    say("  Check: vt-anpr server status");
  }
  say(kRule);
  return true;
}

}  // namespace vantoria::daemon
