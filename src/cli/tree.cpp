/*
 * Holds the command line as one table of rows and derives the rest from it: the parser tree, the
 * usage text of `server` and the lookup of the row to run. Each row joins a command word, its
 * help, its handler and the option fields its arguments are stored in. command_rows(),
 * server_help() and command_tree() each build their result on first use and keep it for the life
 * of the program. The help and the tree are both built from the rows, so the rows must be complete
 * first and must not ask for either while they are being built.
 */
#include "cli/tree.hpp"

#include <algorithm>
#include <utility>

#include "cli/command_row.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/gpu_runtime.hpp"
#include "common/version.hpp"
#include "config/server_defaults.hpp"

namespace vantoria::cli {

const char* package_version() { return kVersion; }

std::string version_line() { return std::string("Vantoria ANPR CLI v") + package_version(); }

namespace {

using namespace rows;

// Declared early because the handler of the `server` row in build_rows calls it, while its
// definition needs build_server_help further down.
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

// The hidden command that loads one runtime library (gpu_runtime.hpp).
struct RuntimeProbeOptions {
  // Filled from the one required positional of `runtime-probe` and handed to runtime_probe(),
  // whose result becomes the exit code.
  std::string library;
};

// Builds the rows below `server`. Their order here is the order in the parser tree and, within a
// section, in the usage text, apart from rows with listed_last set. Each option names the struct
// field it fills, so the handler receives a typed options object. The summary given to listed()
// may differ from the row's own help: `start` says "Start the ANPR server" in one and "Start the
// ANPR REST API server" in the other.
std::vector<CommandRow> server_rows() {
  using S = ServerSection;
  using Start = ServerStartOptions;
  using Stop = ServerStopOptions;
  using Restart = ServerRestartOptions;
  using Upgrade = ServerUpgradeOptions;
  using Logs = ServerLogsOptions;
  using Detect = ServerDetectOptions;
  using Region = ServerRegionOptions;
  using Run = ServerRunOptions;
  // Used only inside help text in this function. Changing it alters what the help says about
  // --port, not the value a handler receives.
  const std::string default_port = std::to_string(config::kDefaultPort);
  // A lambda and not a shared vector, so `health` and `mmc` each get a fresh list of the same two
  // options bound to ServerAddress.
  const auto address = [] {
    return std::vector<Bound<ServerAddress>>{option({"--host"}, "host", &ServerAddress::host, "Server host"),
                                             option({"--port"}, "port", &ServerAddress::port, "Server port")};
  };
  return {
      listed(row("start", "Start the ANPR server", cmd_server_start,
                 {option({"--host"}, "host", &Start::host, with_default("Host to bind to", config::kDefaultHost)),
                  option({"--port"}, "port", &Start::port, with_default("Port", default_port)),
                  option({"--daemon", "-d"}, "daemon", &Start::daemon, "Run in background"),
                  option({"--workers", "--threads"}, "threads", &Start::threads,
                         with_default("Worker thread pool size", std::to_string(config::kDefaultThreads))),
                  option({"--config"}, "config", &Start::config, "Path to server_config.yaml")}),
             S::Lifecycle, "Start the ANPR REST API server"),
      listed(row("stop", "Stop the background server", cmd_server_stop,
                 {option({"--force", "-f"}, "force", &Stop::force, "Force kill (SIGKILL)"),
                  option({"--port"}, "target_port", &Stop::target_port, "Stop server on this port"),
                  option({"--pid"}, "target_pid", &Stop::target_pid, "Stop server with this PID"),
                  option({"--all"}, "stop_all", &Stop::stop_all, "Stop all running ANPR servers")}),
             S::Lifecycle, "Stop the background server"),
      listed(row("restart", "Restart the server", cmd_server_restart,
                 {option({"--host"}, "host", &Restart::host, "Host to bind to"),
                  option({"--port"}, "port", &Restart::port, "Port"),
                  option({"--workers", "--threads"}, "threads", &Restart::threads, "Worker thread pool size")}),
             S::Lifecycle, "Restart the server"),
      listed(row("status", "Check if server is running", cmd_server_status), S::Lifecycle,
             "Check if server is running"),
      listed(row("token", "Show the API token and a dashboard sign-in link", cmd_server_token,
                 {option({"--rotate"}, "rotate", &ServerTokenOptions::rotate, "Replace the token with a new one")}),
             S::Lifecycle, "Show the API token and a dashboard sign-in link (--rotate for a new one)", true),
      listed(row("list", "List all running ANPR server instances", cmd_server_list), S::Lifecycle,
             "List all running ANPR server instances"),
      listed(row("upgrade", "Upgrade package and restart server", cmd_server_upgrade,
                 {option({"--host"}, "host", &Upgrade::host, "Host after restart"),
                  option({"--port"}, "port", &Upgrade::port, "Port after restart"),
                  option({"--pip-args"}, "pip_args", &Upgrade::pip_args, "Extra pip arguments")}),
             S::Lifecycle, "Upgrade package and restart server"),
      listed(row("logs", "View server logs", cmd_server_logs,
                 {option({"--lines", "-n"}, "lines", &Logs::lines, "Number of lines"),
                  option({"--follow", "-f"}, "follow", &Logs::follow, "Tail logs")}),
             S::Lifecycle, "View server logs"),
      listed(row("detect", "Send image(s) to running server for detection", cmd_server_detect,
                 {positional("images", Arity::OneOrMore, &Detect::images, "Image file(s) or glob patterns"),
                  option({"--mmc"}, "mmc", &Detect::mmc, "Include MMC enrichment (make, model, color)"),
                  option({"--region"}, "region", &Detect::region, "OCR region for this request"),
                  option({"--host"}, "host", &Detect::host, with_default("Server host", config::kDefaultHost)),
                  option({"--port"}, "port", &Detect::port, with_default("Server port", default_port))}),
             S::Api, "Send image(s) for plate detection"),
      listed(row("health", "Show server health status", cmd_server_health, address()), S::Api,
             "Show server health status"),
      listed(row("mmc", "MMC status and quota", cmd_server_mmc, address()), S::Api, "MMC status and quota"),
      listed(row("region", "View/change server default region", cmd_server_region,
                 {positional("name", Arity::ZeroOrOne, &Region::name,
                             "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter country code)"),
                  option({"--host"}, "host", &Region::host, "Server host"),
                  option({"--port"}, "port", &Region::port, "Server port")}),
             S::Api, "View/change default OCR region"),
      // The foreground server the process manager starts; shown by no help text. Its shut-down
      // signals are its own.
      hidden(own_signals(row<Run>(
          "run", "", [](const Run& o) { throw ExitRequest{cmd_server_run(o)}; },
          {option({"--host"}, "host", &Run::host, "Host to bind to"), option({"--port"}, "port", &Run::port, "Port"),
           option({"--config"}, "config", &Run::config, "Path to server_config.yaml"),
           option({"--threads"}, "threads", &Run::threads, "Worker thread pool size")}))),
  };
}

// Builds the top-level rows, with the `server` rows nested in theirs. It runs once, from
// command_rows(). Nothing called directly in here may use command_rows(), server_help() or
// command_tree(), because that would enter the initialisation of the static `rows` again before it
// has finished.
std::vector<CommandRow> build_rows() {
  // Kept in a variable because its parser fields and sub-rows must be set before it goes into the
  // list below. The handler only prints the usage text; it runs when the command is chosen, long
  // after the rows are complete, so its call to server_help() does not break the rule above.
  CommandRow server = row("server", "Manage ANPR REST API server", [] { print_line(server_help()); });
  // The key under which the parsed sub-command word is looked up: chosen_command reads this field
  // to find the row below `server`.
  server.parser.commands_dest = "server_command";
  server.parser.commands_title = "Server commands";
  server.subcommands = server_rows();
  using MmcSetup = MmcSetupOptions;
  using MmcBackend = MmcBackendOptions;
  using MmcUninstall = MmcUninstallOptions;
  using Read = ReadOptions;
  // The order of this list is the order of the commands in the parser tree. Handlers that have an
  // exit code of their own to report do it by throwing ExitRequest, as `gpu-setup` and
  // `runtime-probe` do.
  return {
      row("config", "Interactive credential configuration", cmd_config),
      row("gpu-info", "Display GPU/CUDA information", cmd_gpu_info),
      row<GpuSetupOptions>("gpu-setup", "Install/switch GPU backend (cuda, directml, cpu)",
                           [](const GpuSetupOptions& o) {
                             // Turns the bool into an exit code: false leaves with 1, true returns
                             // like the other handlers.
                             if (!cmd_gpu_setup(o)) throw ExitRequest{1};
                           },
                           {shown(positional("gpu_target", Arity::ZeroOrOne, &GpuSetupOptions::gpu_target,
                                             "Backend to install", {"cuda", "gpu", "directml", "cpu"}))}),
      row("model-info", "Show available models, regions, and backends", cmd_model_info),
      row("version", "Show version information", cmd_version),
      row("mmc-setup", "Install local MMC deps and download the on-device VLM model", cmd_mmc_setup,
          {option({"--hf-endpoint"}, "hf_endpoint", &MmcSetup::hf_endpoint,
                  "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)"),
           option({"--server-bin"}, "server_bin", &MmcSetup::server_bin,
                  "Path to an existing llama.cpp llama-server binary"),
           shown(option({"--llama-variant"}, "llama_variant", &MmcSetup::llama_variant,
                        "Prebuilt llama-server variant to install", {"auto", "cpu", "vulkan", "cuda", "metal"})),
           option({"--llama-tag"}, "llama_tag", &MmcSetup::llama_tag,
                  "Pin a llama.cpp release tag (e.g. b10068); default: latest"),
           option({"--skip-llama"}, "skip_llama", &MmcSetup::skip_llama,
                  "Do not auto-install llama-server, only report its status"),
           option({"--no-download"}, "no_download", &MmcSetup::no_download,
                  "Do not download the model (still sets up llama-server)")}),
      row("mmc-backend", "View/switch MMC backend (cloud | local)", cmd_mmc_backend,
          {positional("backend", Arity::ZeroOrOne, &MmcBackend::backend, "Backend to use (omit to show current)",
                      {"cloud", "local"}),
           option({"--host"}, "host", &MmcBackend::host, "Running server host (for live switch)"),
           option({"--port"}, "port", &MmcBackend::port, "Running server port (for live switch)")}),
      row("mmc-uninstall", "Cleanly remove the on-device MMC llama-server and/or model", cmd_mmc_uninstall,
          {option({"--all"}, "all", &MmcUninstall::all,
                  "Also remove the downloaded VLM model (~/.vantoria/models/vlm)"),
           option({"--models-only"}, "models_only", &MmcUninstall::models_only,
                  "Remove only the VLM model, keep the llama-server binary"),
           option({"-y", "--yes"}, "yes", &MmcUninstall::yes, "Do not prompt for confirmation")}),
      row("read", "", cmd_read,
          {positional("input", Arity::OneOrMore, &Read::input, "Input image file(s) or directory"),
           option({"--detector-model"}, "detector_model", &Read::detector_model,
                  "Detector model (320p_fp32, 640p_fp32)"),
           option({"--ocr-model"}, "ocr_model", &Read::ocr_model, "OCR model (fp32, int8)"),
           option({"--region"}, "region", &Read::region, "Region (eup/na/kr/cn/jp/univ or country code)"),
           shown(option({"--detector-version"}, "detector_version", &Read::detector_version, "Detector version",
                        {kModelVersion})),
           shown(option({"--ocr-version"}, "ocr_version", &Read::ocr_version, "OCR version", {kModelVersion})),
           shown(option({"--backend"}, "backend", &Read::backend, "Backend", {"cpu", "cuda", "directml"})),
           shown(option({"--confidence"}, "confidence", &Read::confidence, "Min confidence threshold")),
           option({"--output"}, "output", &Read::output, "Save annotated image"),
           option({"--json"}, "json", &Read::json, "Save results as JSON")}),
      std::move(server),
      // Loads one runtime library in a child of its own and prints its version and providers, so a
      // runtime set-up never loads the build it installs into its own process; shown by no help text.
      hidden(row<RuntimeProbeOptions>(
          "runtime-probe", "", [](const RuntimeProbeOptions& o) { throw ExitRequest{runtime_probe(o.library)}; },
          {positional("library", Arity::One, &RuntimeProbeOptions::library, "Runtime library file")})),
  };
}

// Copies the row's parser and appends the parsers of its sub-rows, recursively and in row order.
// Working on a copy leaves the shared rows unchanged. A row without sub-rows comes back as a plain
// copy; for `server` the result carries all its sub-commands, the hidden `run` included.
Parser parser_of(const CommandRow& r) {
  Parser p = r.parser;
  for (const auto& sub : r.subcommands) p.commands.push_back(parser_of(sub));
  return p;
}

// Writes the usage text in two passes: the first gathers the rows that belong to a section and
// finds the longest name, the second prints one section at a time with the summaries lined up.
// Both passes use the same rows, so a new command appears here as soon as its row has a section.
std::string build_server_help() {
  // Pointers into the static rows, which outlive this function; nothing is copied.
  std::vector<const CommandRow*> listed_rows;
  std::size_t width = 0;
  for (const auto& top : command_rows())
    for (const auto& sub : top.subcommands)
      if (sub.section != ServerSection::None) {
        listed_rows.push_back(&sub);
        // Only rows with a section count, so a name that is not printed cannot widen the column.
        width = std::max(width, sub.parser.name.size());
      }
  // Moves rows with listed_last behind the others. The sort must be stable, since rows with equal
  // flags have to keep their table order. It sorts across both sections, which does no harm
  // because each section is filtered out of the list afterwards.
  std::stable_sort(listed_rows.begin(), listed_rows.end(),
                   [](const CommandRow* a, const CommandRow* b) { return a->listed_last < b->listed_last; });
  // Must remain a single line: build_tree cuts everything up to the first line break before using
  // this text as an epilog.
  std::string out = "Usage: vt-anpr server <command>\n";
  // Pads each name to width + 2 characters. The longest names, such as "restart", have 7 letters,
  // so "mmc" is followed by 7 + 2 - 3 = 6 spaces. The subtraction cannot wrap below zero, because
  // width is the maximum over these same rows.
  const auto section = [&](ServerSection which, const char* title) {
    out += std::string("\n") + title + "\n";
    for (const CommandRow* r : listed_rows)
      if (r->section == which)
        out += "  " + r->parser.name + std::string(width + 2 - r->parser.name.size(), ' ') + r->summary + "\n";
  };
  section(ServerSection::Lifecycle, "Server lifecycle:");
  section(ServerSection::Api, "Server API (talk to running server):");
  // The blank line separates the last section from the fixed tail, which ends without a line
  // break, so the whole text does too.
  return out + "\n" + kServerHelpTail;
}

// Puts the top-level parser over the parsers of all rows. Hidden rows are added like the others,
// so their words are part of the tree as well.
Parser build_tree() {
  Parser root;
  root.description = "Vantoria ANPR CLI - License Plate Detection and Recognition";
  root.version_option = true;
  // chosen_command looks the top-level word up under this same literal, so the two must change
  // together.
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

// Exact, case-sensitive search that returns the first match, so a second row with the same word
// could never be reached. The pointer refers into the given vector and stays valid as long as that
// vector is unchanged, which holds for the static rows.
const CommandRow* find_row(const std::vector<CommandRow>& rows, const std::string& word) {
  for (const auto& r : rows)
    if (r.parser.name == word) return &r;
  return nullptr;
}

// Built on the first call and returned by reference afterwards. The first call also builds the
// rows if nothing has done so yet.
const std::string& server_help() {
  static const std::string text = build_server_help();
  return text;
}

}  // namespace

// Initialised during program start, which already builds the rows and the usage text. Whatever
// server_rows and build_rows read from other files therefore has to be usable before main()
// begins. It refers to the same string that server_help() returns.
const std::string& SERVER_HELP = server_help();

// A function-local static, so the rows exist as soon as the first caller asks, whatever the order
// in which global objects are initialised. The table is handed out as const, and the row pointers
// given out elsewhere rely on it never changing.
const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

// Built separately from the rows and holding its own copies of their parsers.
const Parser& command_tree() {
  static const Parser tree = build_tree();
  return tree;
}

// Looks in two steps: the top-level word first, then the sub-command word within that row. For
// `server stop` it returns the `stop` row; for `server` alone it returns the `server` row, whose
// handler prints the usage text.
const CommandRow* chosen_command(const ParsedArgs& args) {
  const CommandRow* top = find_row(command_rows(), args.text("command"));
  // Covers two cases: no top-level match gives nullptr, and a command without sub-commands is
  // already the answer.
  if (!top || top->subcommands.empty()) return top;
  const CommandRow* sub = find_row(top->subcommands, args.text(top->parser.commands_dest));
  // Falling back to the parent means a null result can only come from the top-level lookup.
  return sub ? sub : top;
}

// Looks at top-level rows only, so "start" gives false although `server start` exists.
// "runtime-probe" has a row but is hidden, so it gives false too.
bool is_command_word(const std::string& word) {
  const CommandRow* r = find_row(command_rows(), word);
  return r && !r->parser.hidden;
}

}  // namespace vantoria::cli
