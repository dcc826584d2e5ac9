#include "cli/tree.hpp"

#include <algorithm>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/gpu_runtime.hpp"
#include "common/pycompat.hpp"
#include "common/version.hpp"
#include "config/server_defaults.hpp"

namespace vantoria::cli {

const char* package_version() { return kVersion; }

std::string version_line() { return std::string("Vantoria ANPR CLI v") + package_version(); }

namespace {

const std::string& server_help();

// The part of the `server` usage text after its command lists.
constexpr const char* kServerHelpTail =
    R"(Quick start:
  vt-anpr server start --daemon            # start in background
  vt-anpr server detect car.jpg            # detect (local only)
  vt-anpr server detect car.jpg --mmc      # detect + MMC enrichment
  vt-anpr server detect *.jpg --region kr  # batch with region
  vt-anpr server health                    # check health
  vt-anpr server list                      # list all running instances
  vt-anpr server stop --port 8001          # stop specific instance
  vt-anpr server stop --all                # stop all instances
  vt-anpr server mmc                       # MMC status
  vt-anpr server region                    # view region
  vt-anpr server region korea              # change region

REST API (curl):
  curl -X POST http://127.0.0.1:8000/api/anpr -F "image=@car.jpg"
  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F "image=@car.jpg"
  curl http://127.0.0.1:8000/api/health
  (Windows PowerShell: use curl.exe instead of curl)

Web UI & docs:
  http://127.0.0.1:8000/                    # Dashboard
  http://127.0.0.1:8000/docs                # Swagger UI

Run 'vt-anpr server <command> -h' for command options.)";

Argument flag(std::vector<std::string> names, std::string dest, std::string help) {
  return {std::move(names), std::move(dest), ArgKind::Flag, ValueType::Text, {}, false, std::move(help)};
}

Argument text(std::vector<std::string> names, std::string dest, std::string help, Value default_value = {},
              std::vector<std::string> choices = {}) {
  return {std::move(names),   std::move(dest),          ArgKind::Option, ValueType::Text,
          std::move(choices), std::move(default_value), std::move(help)};
}

Argument integer(std::vector<std::string> names, std::string dest, std::string help, Value default_value = {}) {
  return {std::move(names),         std::move(dest), ArgKind::Option, ValueType::Integer, {},
          std::move(default_value), std::move(help)};
}

Argument decimal(std::vector<std::string> names, std::string dest, std::string help, double default_value) {
  return {std::move(names), std::move(dest), ArgKind::Option, ValueType::Decimal, {}, default_value, std::move(help)};
}

Argument positional(std::string name, Arity arity, std::string help, Value default_value = {},
                    std::vector<std::string> choices = {}) {
  std::string dest = name;
  return {{std::move(name)},  std::move(dest),          ArgKind::Positional, ValueType::Text,
          std::move(choices), std::move(default_value), std::move(help),     arity};
}

// A row; an empty help gives the command no line of its own in its parent's list.
CommandRow row(std::string name, std::string help, CommandRow::Handler handler, std::vector<Argument> arguments = {}) {
  CommandRow r;
  r.parser.name = std::move(name);
  r.parser.help = std::move(help);
  r.parser.arguments = std::move(arguments);
  r.handler = handler;
  return r;
}

CommandRow hidden(CommandRow r) {
  r.parser.hidden = true;
  return r;
}

// A `server` sub-command with its line in the `server` usage text.
CommandRow listed(CommandRow r, ServerSection section, std::string summary, bool last = false) {
  r.section = section;
  r.summary = std::move(summary);
  r.listed_last = last;
  return r;
}

std::string with_default(const std::string& help, const std::string& value) {
  return help + " (default: " + value + ")";
}

std::vector<CommandRow> server_rows() {
  using S = ServerSection;
  const auto host_port = [](const char* host_help, const char* port_help) {
    return std::vector<Argument>{text({"--host"}, "host", host_help), integer({"--port"}, "port", port_help)};
  };
  return {
      listed(row("start", "Start the ANPR server", cmd_server_start,
                 {text({"--host"}, "host", with_default("Host to bind to", config::kDefaultHost)),
                  integer({"--port"}, "port", with_default("Port", std::to_string(config::kDefaultPort))),
                  flag({"--daemon", "-d"}, "daemon", "Run in background"),
                  integer({"--workers", "--threads"}, "threads",
                          with_default("Worker thread pool size", std::to_string(config::kDefaultThreads))),
                  text({"--config"}, "config", "Path to server_config.yaml")}),
             S::Lifecycle, "Start the ANPR REST API server"),
      listed(row("stop", "Stop the background server", cmd_server_stop,
                 {flag({"--force", "-f"}, "force", "Force kill (SIGKILL)"),
                  integer({"--port"}, "target_port", "Stop server on this port"),
                  integer({"--pid"}, "target_pid", "Stop server with this PID"),
                  flag({"--all"}, "stop_all", "Stop all running ANPR servers")}),
             S::Lifecycle, "Stop the background server"),
      listed(row("restart", "Restart the server", cmd_server_restart,
                 {text({"--host"}, "host", "Host to bind to"), integer({"--port"}, "port", "Port"),
                  integer({"--workers", "--threads"}, "threads", "Worker thread pool size")}),
             S::Lifecycle, "Restart the server"),
      listed(row("status", "Check if server is running", cmd_server_status), S::Lifecycle,
             "Check if server is running"),
      listed(row("token", "Show the API token and a dashboard sign-in link", cmd_server_token,
                 {flag({"--rotate"}, "rotate", "Replace the token with a new one")}),
             S::Lifecycle, "Show the API token and a dashboard sign-in link (--rotate for a new one)", true),
      listed(row("list", "List all running ANPR server instances", cmd_server_list), S::Lifecycle,
             "List all running ANPR server instances"),
      listed(row("upgrade", "Upgrade package and restart server", cmd_server_upgrade,
                 {text({"--host"}, "host", "Host after restart"), integer({"--port"}, "port", "Port after restart"),
                  text({"--pip-args"}, "pip_args", "Extra pip arguments")}),
             S::Lifecycle, "Upgrade package and restart server"),
      listed(row("logs", "View server logs", cmd_server_logs,
                 {integer({"--lines", "-n"}, "lines", "Number of lines", kDefaultLogLines),
                  flag({"--follow", "-f"}, "follow", "Tail logs")}),
             S::Lifecycle, "View server logs"),
      listed(row("detect", "Send image(s) to running server for detection", cmd_server_detect,
                 {positional("images", Arity::OneOrMore, "Image file(s) or glob patterns"),
                  flag({"--mmc"}, "mmc", "Include MMC enrichment (make, model, color)"),
                  text({"--region"}, "region", "OCR region for this request"),
                  text({"--host"}, "host", with_default("Server host", config::kDefaultHost)),
                  integer({"--port"}, "port", with_default("Server port", std::to_string(config::kDefaultPort)))}),
             S::Api, "Send image(s) for plate detection"),
      listed(row("health", "Show server health status", cmd_server_health, host_port("Server host", "Server port")),
             S::Api, "Show server health status"),
      listed(row("mmc", "MMC status and quota", cmd_server_mmc, host_port("Server host", "Server port")), S::Api,
             "MMC status and quota"),
      listed(row("region", "View/change server default region", cmd_server_region,
                 {positional("name", Arity::ZeroOrOne,
                             "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter country code)"),
                  text({"--host"}, "host", "Server host"), integer({"--port"}, "port", "Server port")}),
             S::Api, "View/change default OCR region"),
      // The foreground server the process manager starts; shown by no help text.
      hidden(row("run", "", [](const ParsedArgs& args) { throw ExitRequest{cmd_server_run(args)}; },
                 {text({"--host"}, "host", "Host to bind to"), integer({"--port"}, "port", "Port"),
                  text({"--config"}, "config", "Path to server_config.yaml"),
                  integer({"--threads"}, "threads", "Worker thread pool size")})),
  };
}

std::vector<CommandRow> build_rows() {
  CommandRow server =
      row("server", "Manage ANPR REST API server", [](const ParsedArgs&) { print_line(server_help()); });
  server.parser.commands_dest = "server_command";
  server.parser.commands_title = "Server commands";
  server.subcommands = server_rows();
  return {
      row("config", "Interactive credential configuration", cmd_config),
      row("gpu-info", "Display GPU/CUDA information", cmd_gpu_info),
      row("gpu-setup", "Install/switch GPU backend (cuda, directml, cpu)",
          [](const ParsedArgs& args) {
            if (!cmd_gpu_setup(args)) throw ExitRequest{1};
          },
          {positional("gpu_target", Arity::ZeroOrOne, with_default("Backend to install", kDefaultGpuTarget),
                      std::string(kDefaultGpuTarget), {"cuda", "gpu", "directml", "cpu"})}),
      row("model-info", "Show available models, regions, and backends", cmd_model_info),
      row("version", "Show version information", cmd_version),
      row("mmc-setup", "Install local MMC deps and download the on-device VLM model", cmd_mmc_setup,
          {text({"--hf-endpoint"}, "hf_endpoint", "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)"),
           text({"--server-bin"}, "server_bin", "Path to an existing llama.cpp llama-server binary"),
           text({"--llama-variant"}, "llama_variant", "Prebuilt llama-server variant to install (default: auto)",
                std::string("auto"), {"auto", "cpu", "vulkan", "cuda", "metal"}),
           text({"--llama-tag"}, "llama_tag", "Pin a llama.cpp release tag (e.g. b10068); default: latest"),
           flag({"--skip-llama"}, "skip_llama", "Do not auto-install llama-server, only report its status"),
           flag({"--no-download"}, "no_download", "Do not download the model (still sets up llama-server)")}),
      row("mmc-backend", "View/switch MMC backend (cloud | local)", cmd_mmc_backend,
          {positional("backend", Arity::ZeroOrOne, "Backend to use (omit to show current)", {}, {"cloud", "local"}),
           text({"--host"}, "host", "Running server host (for live switch)"),
           integer({"--port"}, "port", "Running server port (for live switch)")}),
      row("mmc-uninstall", "Cleanly remove the on-device MMC llama-server and/or model", cmd_mmc_uninstall,
          {flag({"--all"}, "all", "Also remove the downloaded VLM model (~/.vantoria/models/vlm)"),
           flag({"--models-only"}, "models_only", "Remove only the VLM model, keep the llama-server binary"),
           flag({"-y", "--yes"}, "yes", "Do not prompt for confirmation")}),
      row("read", "", cmd_read,
          {positional("input", Arity::OneOrMore, "Input image file(s) or directory"),
           text({"--detector-model"}, "detector_model", "Detector model (320p_fp32, 640p_fp32)",
                std::string(kDefaultDetectorModel)),
           text({"--ocr-model"}, "ocr_model", "OCR model (fp32, int8)", std::string(kDefaultOcrModel)),
           text({"--region"}, "region", "Region (eup/na/kr/cn/jp/univ or country code)", std::string(kDefaultRegion)),
           text({"--detector-version"}, "detector_version", with_default("Detector version", kModelVersion),
                std::string(kModelVersion), {kModelVersion}),
           text({"--ocr-version"}, "ocr_version", with_default("OCR version", kModelVersion),
                std::string(kModelVersion), {kModelVersion}),
           text({"--backend"}, "backend", with_default("Backend", kDefaultBackend), std::string(kDefaultBackend),
                {"cpu", "cuda", "directml"}),
           decimal({"--confidence"}, "confidence",
                   with_default("Min confidence threshold", pycompat::float_repr(kDefaultConfidence)),
                   kDefaultConfidence),
           text({"--output"}, "output", "Save annotated image"), text({"--json"}, "json", "Save results as JSON")}),
      std::move(server),
      // Loads one runtime library in a child of its own and prints its version and providers, so a
      // runtime set-up never loads the build it installs into its own process; shown by no help text.
      hidden(row("runtime-probe", "",
                 [](const ParsedArgs& args) { throw ExitRequest{runtime_probe(args.text("library"))}; },
                 {positional("library", Arity::One, "Runtime library file")})),
  };
}

Parser parser_of(const CommandRow& r) {
  Parser p = r.parser;
  for (const auto& sub : r.subcommands) p.commands.push_back(parser_of(sub));
  return p;
}

std::string build_server_help() {
  std::vector<const CommandRow*> listed_rows;
  std::size_t width = 0;
  for (const auto& top : command_rows())
    for (const auto& sub : top.subcommands)
      if (sub.section != ServerSection::None) {
        listed_rows.push_back(&sub);
        width = std::max(width, sub.parser.name.size());
      }
  std::stable_sort(listed_rows.begin(), listed_rows.end(),
                   [](const CommandRow* a, const CommandRow* b) { return a->listed_last < b->listed_last; });
  std::string out = "Usage: vt-anpr server <command>\n";
  const auto section = [&](ServerSection which, const char* title) {
    out += std::string("\n") + title + "\n";
    for (const CommandRow* r : listed_rows)
      if (r->section == which)
        out += "  " + r->parser.name + std::string(width + 2 - r->parser.name.size(), ' ') + r->summary + "\n";
  };
  section(ServerSection::Lifecycle, "Server lifecycle:");
  section(ServerSection::Api, "Server API (talk to running server):");
  return out + "\n" + kServerHelpTail;
}

Parser build_tree() {
  Parser root;
  root.description = "Vantoria ANPR CLI - License Plate Detection and Recognition";
  root.version_option = true;
  root.commands_dest = "command";
  root.commands_title = "Available commands";
  for (const auto& r : command_rows()) {
    Parser p = parser_of(r);
    // `server`, the one command with sub-commands, ends its help with its usage text.
    if (!r.subcommands.empty()) p.epilog = server_help().substr(server_help().find('\n') + 1);
    root.commands.push_back(std::move(p));
  }
  return root;
}

const CommandRow* find_row(const std::vector<CommandRow>& rows, const std::string& word) {
  for (const auto& r : rows)
    if (r.parser.name == word) return &r;
  return nullptr;
}

const std::string& server_help() {
  static const std::string text = build_server_help();
  return text;
}

}  // namespace

const std::string& SERVER_HELP = server_help();

const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

const Parser& command_tree() {
  static const Parser tree = build_tree();
  return tree;
}

const CommandRow* chosen_command(const ParsedArgs& args) {
  const CommandRow* top = find_row(command_rows(), args.text("command"));
  if (!top || top->subcommands.empty()) return top;
  const CommandRow* sub = find_row(top->subcommands, args.text(top->parser.commands_dest));
  return sub ? sub : top;
}

bool is_command_word(const std::string& word) {
  const CommandRow* r = find_row(command_rows(), word);
  return r && !r->parser.hidden;
}

}  // namespace vantoria::cli
