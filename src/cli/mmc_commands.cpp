// mmc-setup, mmc-backend and mmc-uninstall: the on-device enrichment engine's files and the
// choice of enrichment backend.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/server_api.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/server_config.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_models.hpp"
#include "enrichment/local_server_bin.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;
namespace local = enrichment::local;
using ordered_json = nlohmann::ordered_json;

// Divides by 1024 until the value drops below 1024 or GB is reached, so 1536 gives "1.5 KB" and
// 2048 GB stays "2048.0 GB". Plain bytes have two forms: an integer when whole_bytes is set,
// otherwise the text float_repr gives for the number.
std::string fmt_size(double n, bool whole_bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  for (int i = 0; i < 4; ++i) {
    if (n < 1024 || i == 3) {
      char text[64];
      if (i == 0 && whole_bytes)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
      else if (i == 0)
        return pycompat::float_repr(n) + " B";
      else
        std::snprintf(text, sizeof text, "%.1f %s", n, kUnits[i]);
      return text;
    }
    n /= 1024;
    whole_bytes = false;
  }
  return {};
}

namespace {

std::string size_text(std::int64_t bytes) { return fmt_size(static_cast<double>(bytes)); }

// Throws when the key is missing, but counts a value that is not an integer as 0, so the report
// line still prints.
std::int64_t freed_of(const ordered_json& result) {
  const auto& freed = result.at("freed_bytes");
  return freed.is_number_integer() ? freed.get<std::int64_t>() : 0;
}

}  // namespace

// Works in three stages: pick the folders from the options, list those that exist with their
// sizes, then delete after a confirmation. Each early return before the deletion stage leaves the
// disk untouched.
void cmd_mmc_uninstall(const MmcUninstallOptions& options) {
  print_line();
  print_line("Vantoria ANPR — Local MMC Uninstall");
  print_line(std::string(50, '='));
  fs::path bin_dir;
  fs::path model_dir;
  try {
    const auto constants = local::constants();
    bin_dir = local::Constants::checked(constants->bin_dir);
    model_dir = local::Constants::checked(constants->model_dir);
  } catch (const std::exception& e) {
    print_line();
    print_line("✗ Local MMC module unavailable: " + error_text(e));
    return;
  }

  // By default just the program goes; --all adds the model. With --models-only the program stays,
  // even when --all is given too, because that flag alone decides remove_program.
  const bool remove_program = !options.models_only;
  const bool remove_model = options.all || options.models_only;
  std::vector<std::pair<std::string, fs::path>> targets;
  if (remove_program) targets.emplace_back("llama-server binary", bin_dir);
  if (remove_model) targets.emplace_back("on-device VLM model", model_dir);
  std::vector<std::pair<std::string, fs::path>> existing;
  for (const auto& target : targets) {
    // The error_code overload keeps exists() from throwing; a folder that cannot be examined is
    // treated as absent.
    std::error_code ec;
    if (fs::exists(target.second, ec)) existing.push_back(target);
  }

  if (existing.empty()) {
    print_line();
    print_line("Nothing to remove — targets do not exist:");
    for (const auto& [label, folder] : targets) print_line("   • " + label + ": " + folder.string());
    if (remove_program && !remove_model) {
      print_line();
      print_line("(Use --all to also remove the downloaded model, or --models-only to remove just the model.)");
    }
    return;
  }

  print_line();
  print_line("Will remove:");
  std::int64_t total = 0;
  for (const auto& [label, folder] : existing) {
    // Sizes are measured before deletion for the prompt. The freed amounts printed later come from
    // the removal results instead.
    const std::int64_t size = local::dir_size(folder);
    total += size;
    print_line("   • " + label + ": " + folder.string() + "  (" + size_text(size) + ")");
  }
  print_line("   Total to free: " + size_text(total));

  if (!options.yes) {
    print_line();
    std::string answer;
    // An interrupt or a ValueError while reading leaves the answer empty, which the test below
    // takes as a refusal.
    try {
      answer = read_line("Proceed? [y/N] ");
    } catch (const Interrupted&) {
      clear_interrupt();
    } catch (const ValueError&) {
    }
    // " YES " becomes "yes" and is accepted; anything other than y or yes aborts, including just
    // pressing Enter.
    answer = pycompat::lower(pycompat::strip(answer));
    if (answer != "y" && answer != "yes") {
      print_line("Aborted. Nothing was removed.");
      return;
    }
  }

  print_line();
  // Tests the option, not the existing list, so with --all and only one folder present the other
  // still gets its "nothing to remove" line.
  if (remove_program) {
    const ordered_json result = local::remove_server_bin();
    if (!result.at("removed").empty())
      print_line("   ✓ Removed llama-server binary (" + size_text(freed_of(result)) + " freed)");
    else
      print_line("   • llama-server binary: nothing to remove");
  }
  if (remove_model) {
    const ordered_json result = local::remove_models();
    if (!result.at("removed").empty())
      print_line("   ✓ Removed VLM model (" + size_text(freed_of(result)) + " freed)");
    else
      print_line("   • VLM model: nothing to remove");
  }
  print_line();
  print_line("✅ Done.");
  if (!remove_model) print_line("   (Model kept in ~/.vantoria/models/vlm — use --all to remove it too.)");
  print_line("   Python deps (e.g. huggingface_hub) were left intact.");
  print_line("   Reinstall anytime with: vt-anpr mmc-setup");
}

// Without a value it shows the current backend and changes nothing. With one it writes the
// settings file first, which also sets enabled to true for either choice, and then asks a running
// server to switch. A refusal, timeout or missing server therefore leaves the new choice in the
// file.
void cmd_mmc_backend(const MmcBackendOptions& options) {
  const config::SettingsTree cfg = config::load_config();
  // Stays "cloud" when the mmc section is absent or not an object, or its backend is null. It is
  // read before the update so that the success message can name the previous value.
  std::string current = "cloud";
  if (auto mmc = cfg.find("mmc"); mmc != cfg.end() && mmc->is_object()) {
    if (auto b = mmc->find("backend"); b != mmc->end() && !b->is_null())
      current = b->is_string() ? b->get<std::string>() : json::dumps(*b);
  }

  // An empty argument is handled like a missing one: show the current backend and return.
  const std::string wanted = options.backend.value_or("");
  if (wanted.empty()) {
    print_line();
    print_line("Current MMC backend: " + current);
    print_line("Switch with: vt-anpr mmc-backend <cloud|local>");
    return;
  }
  const std::string backend = pycompat::lower(wanted);
  if (backend != "cloud" && backend != "local") {
    print_line("✗ backend must be 'cloud' or 'local'");
    return;
  }

  // The file's own tree: values that ANPR_ variables gave this run (the secret above all)
  // never reach the file.
  config::update_config({{"mmc", {{"backend", backend}, {"enabled", true}}}});
  print_line();
  print_line("✅ MMC backend set to '" + backend + "' in server_config.yaml (was '" + current + "').");

  const std::string base = server_base_url(options.host, options.port);
  const std::string address = base.substr(base.find("://") + 3);
  // Starts as null and stays so if the call throws, which is how the last catch block leads to the
  // "No running server" message below. Refusals and timeouts return earlier because in those cases
  // a server may well be there.
  ordered_json reply;
  try {
    // The 120 seconds here are repeated in the timeout message below, so change both together.
    reply = server_api(
        {.url = base + "/api/mmc/backend", .method = "PUT", .data = {{"backend", backend}}, .timeout_seconds = 120});
  } catch (const StatusFailure& e) {
    print_line("   ⚠️  Live switch refused by the server (" + e.summary() + ").");
    return;
  } catch (const TimeoutFailure&) {
    print_line("   ⚠️  No answer from " + address +
               " within 120 s; the switch may still complete. Check server logs.");
    return;
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) {
    print_line("   (No running server on " + address + " — change applies on next `vt-anpr server start`.)");
    return;
  }
  if (json::truthy(reply.value("success", ordered_json()))) {
    const auto b = reply.find("backend");
    // Prefers the backend name the server reports; a missing or falsy one falls back to the name
    // that was requested.
    const std::string now =
        (b != reply.end() && json::truthy(*b)) ? (b->is_string() ? b->get<std::string>() : json::dumps(*b)) : backend;
    print_line("   ↻ Live server switched to '" + now + "' (no restart needed).");
  } else {
    print_line("   ⚠️  Live switch reported failure; check server logs.");
  }
}

// Runs in order: check the constants, get the model files, get the llama-server program, print the
// next step. A failure in the first two ends the command, while a failure with the program still
// reaches the closing text, since the model is already in place and the program can be installed
// by hand.
void cmd_mmc_setup(const MmcSetupOptions& options) {
  print_line();
  print_line("Vantoria ANPR — Local MMC Setup (on-device VLM)");
  print_line(std::string(50, '='));
  const std::optional<std::string>& hf_endpoint = options.hf_endpoint;
  const bool allow_download = !options.no_download;

  // The model-hub client is part of this program.
  print_line();
  print_line("📦 huggingface_hub already installed.");

  // Declared outside the try block because the mirror address and the download base are read from
  // it in later error messages.
  std::shared_ptr<const local::Constants> constants;
  try {
    constants = local::constants();
    // Called only for its exception; the returned path is dropped. An unusable folder is thus
    // reported before the model download starts.
    local::Constants::checked(constants->bin_dir);
  } catch (const std::exception& e) {
    print_line();
    print_line("✗ Local MMC module unavailable: " + error_text(e));
    return;
  }

  print_line();
  print_line("⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.vantoria/models/vlm)...");
  try {
    // With --no-download, allow_download is false and is passed on here; an exception is reported
    // as a failed download and ends the set-up.
    const ordered_json files = local::ensure_models(hf_endpoint, allow_download);
    print_line("   ✓ LLM    : " + files.at("llm").get<std::string>());
    print_line("   ✓ mmproj : " + files.at("mmproj").get<std::string>());
  } catch (const std::exception& e) {
    print_line();
    print_line("✗ Model download failed: " + error_text(e));
    print_line("   Retry later or set --hf-endpoint " + constants->hf_mirror);
    return;
  }

  print_line();
  print_line("🔎 Setting up llama.cpp `llama-server` binary...");
  const std::string& variant = options.llama_variant;
  const std::optional<std::string>& tag = options.llama_tag;
  bool ready = false;
  if (options.skip_llama) {
    // The bare name "llama-server" as a result counts as not found and is not run. Any other path
    // must also pass server_bin_runs before it is reported as found.
    const std::string path = local::find_server_bin(options.server_bin);
    if (path != "llama-server") ready = local::server_bin_runs(path);
    print_line(ready ? "   ✓ Found: " + path : "   ✗ not installed (skipped by --skip-llama)");
  } else {
    try {
      const ordered_json bin = local::download_server_bin(variant, tag);
      // Set only after the download call has returned, so an exception from it leaves ready false
      // and the closing text asks for a manual install.
      ready = true;
      print_line("   ✓ llama-server ready (" + bin.at("variant").get<std::string>() +
                 "): " + bin.at("path").get<std::string>());
      // The note is optional: it is printed only when present, a string and not empty.
      const auto note = bin.find("note");
      if (note != bin.end() && note->is_string() && !note->get<std::string>().empty())
        print_line("     note: " + note->get<std::string>());
    } catch (const std::exception& e) {
      // Cuts a final "/download" so that the hint points at the page above it: a base ending in
      // "/releases/download" is shown ending in "/releases". A base with another last segment is
      // printed unchanged.
      std::string page = constants->llama_dl_base;
      if (const auto slash = page.rfind('/'); slash != std::string::npos && page.substr(slash) == "/download")
        page.resize(slash);
      print_line("   ✗ auto-install failed: " + error_text(e));
      print_line();
      print_line("   Manual install:");
      print_line("     • prebuilt: " + page);
      print_line("     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
      print_line("     Then:  export VANTORIA_LLAMA_SERVER=/path/to/llama-server");
    }
  }

  print_line();
  // Both endings lead into the same mmc-backend command, because this set-up does not itself
  // change the chosen backend.
  print_line(ready ? "✅ Local MMC ready. Switch backend with:"
                   : "⚠️  Model is ready but llama-server is not — install it (above), then:");
  print_line("   vt-anpr mmc-backend local");
  print_line();
  print_line("   To remove later: vt-anpr mmc-uninstall [--all]");
}

}  // namespace vantoria::cli
