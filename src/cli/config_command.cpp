// config: the cloud login, stored in the environment file and handed to a running server.

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/server_api.hpp"
#include "cli/tree.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/env_file.hpp"
#include "config/paths.hpp"
#include "config/server_config.hpp"

namespace vantoria::cli {

namespace {

using ordered_json = nlohmann::ordered_json;
// Compared with the server_id in a health reply, so a different service that happens to listen on
// the same port is never sent the reload request.
constexpr const char* kServerId = "vantoria-anpr";

// The file is meant to be sourced by a shell: inside double quotes these characters would expand
// or escape, and CR, LF and NUL would break the line.
bool shell_safe(const std::string& value) {
  // The range-for walks the string's full length, so a NUL in the middle is seen; a C-string walk
  // would stop there and miss the rest.
  for (const char c : value)
    if (c == '"' || c == '$' || c == '`' || c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

constexpr const char* kUnsafeLine = "❌ Not allowed: \", $, ` and \\ (the file is read by a shell)";

// Asks again until the stripped name is non-empty and shell-safe. The loop has no other normal
// end: end of input and Ctrl-C leave it as exceptions from read_line.
std::string ask_username() {
  for (;;) {
    std::string name = pycompat::strip(read_line("Enter your Vantoria username/email: "));
    if (name.empty()) {
      print_line("❌ Empty username");
    } else if (!shell_safe(name)) {
      print_line(kUnsafeLine);
    } else {
      return name;
    }
  }
}

// Strips and lowercases the answer, so " AB12 " becomes "ab12". An empty string passes shell_safe,
// which is how a bare Enter skips the signature.
std::string ask_signature() {
  for (;;) {
    std::string signature = pycompat::lower(pycompat::strip(
        read_line("Enter your signature (16 hex characters, optional - used for MMC cloud; Enter to skip): ")));
    if (shell_safe(signature)) return signature;
    print_line(kUnsafeLine);
  }
}

// A candidate counts only when it answers as this system's server.
bool answers_as_server(const std::string& base) {
  // A refused connection, a timeout or a reply that cannot be parsed all mean "not our server".
  // Interrupted is no std::exception, so Ctrl-C still gets through.
  try {
    const ordered_json health = server_api({.url = base + "/api/health", .timeout_seconds = 2});
    // A missing server_id falls back to JSON null, which equals no string, so the comparison is
    // false instead of throwing.
    return health.is_object() && health.value("server_id", ordered_json()) == kServerId;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void try_server_hot_reload() {
  // Starts with the default address as a fallback. A configured address that differs goes in front
  // of it, so with port 9000 configured that one is asked first and the default second.
  std::vector<std::string> candidates{"http://" + url_host(config::kDefaultHost) + ":" +
                                      std::to_string(config::kDefaultPort)};
  try {
    const config::SettingsTree cfg = config::load_config();
    const ordered_json server = cfg.value("server", ordered_json::object());
    std::string host = config::kDefaultHost;
    long long port = config::kDefaultPort;
    if (server.is_object()) {
      if (auto it = server.find("host"); it != server.end())
        host = it->is_string() ? it->get<std::string>() : json::dumps(*it);
      // A port that is no integer, such as a quoted "9000", is ignored and the default port stays.
      if (auto it = server.find("port"); it != server.end() && it->is_number_integer()) port = it->get<long long>();
    }
    const std::string configured = "http://" + url_host(host) + ":" + std::to_string(port);
    if (configured != candidates.front()) candidates.insert(candidates.begin(), configured);
  } catch (const std::exception&) {
  }

  std::string base;
  for (const auto& candidate : candidates) {
    // Each probe may block for up to two seconds, so a pending Ctrl-C is honoured between
    // candidates.
    check_interrupt();
    if (answers_as_server(candidate)) {
      base = candidate;
      break;
    }
  }
  if (base.empty()) return;

  print_line();
  print_line("🔄 ANPR server detected at " + base + " — reloading credentials...");
  print_line("   (this can take up to ~2 minutes if models need to reload)");
  try {
    const ordered_json reply =
        server_api({.url = base + "/api/credentials/reload", .method = "POST", .timeout_seconds = 180});
    if (!reply.is_object()) throw TypeError("the reply is not a JSON object");
    if (json::truthy(reply.value("success", ordered_json()))) {
      // Only a models_reloaded that is present and falsy counts as the fast path; a reply without
      // the field is reported as a full reload.
      const auto reloaded = reply.find("models_reloaded");
      if (reloaded == reply.end() || json::truthy(*reloaded))
        print_line("✅ Server credentials reloaded (models reinitialized)");
      else
        print_line("✅ Server credentials unchanged (fast-path, no model reload)");
      if (json::truthy(reply.value("mmc_available", ordered_json()))) print_line("   MMC: reinitialized");
    } else {
      print_line("⚠️  Server reload returned: " + json::python_repr(reply));
    }
  } catch (const std::exception& e) {
    print_line("⚠️  Server reload failed: " + error_text(e));
    print_line("   You can retry manually: curl -X POST " + base + "/api/credentials/reload");
  }
}

void cmd_config() {
  print_line("🔧 Configure Vantoria ANPR");
  const std::string username = ask_username();
  const std::string signature = ask_signature();

  // For the rest of this single-threaded run only.
  ::setenv(ENV_USERNAME, username.c_str(), 1);
  // Skipping the signature leaves an ENV_SIGNATURE already in the environment as it was, while the
  // update for the file below still carries the empty string.
  if (!signature.empty()) ::setenv(ENV_SIGNATURE, signature.c_str(), 1);

  // Declared outside the try so the failure message can name the file; it stays empty when finding
  // the path is what failed.
  std::string path_text;
  try {
    const auto path = config::get_credentials_file();
    path_text = path.string();
    ordered_json updates = ordered_json::object();
    updates[ENV_USERNAME] = username;
    updates[ENV_SIGNATURE] = signature;
    print_line("✅ Saved to " + config::write_env_values(path, updates).string());
  } catch (const std::exception& e) {
    print_line("⚠️  Could not save " + path_text + ": " + error_text(e) + " (configured for this run only)");
  }

  // Must come after the save, because the server reads the login from storage. It also runs when
  // the save failed.
  try_server_hot_reload();

  print_line();
  print_line("✅ Ready to use:");
  print_line("   CLI:    vt-anpr image.jpg");
  print_line("   Server: vt-anpr server start");
  print_line("   Docs:   http://127.0.0.1:8000/docs");
  print_line("   Python: from vantoria_anpr import vt_anpr_detector_v17, vt_anpr_ocr_v17");
}

}  // namespace vantoria::cli
