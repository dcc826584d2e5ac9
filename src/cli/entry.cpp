/*
 * Turns one command line into an exit status. run lets rewrite_image_path put "read" before an
 * image path, parses the words and calls the chosen row's handler. The parser may end the run
 * early with its own status, and a line without a command prints the help and returns 0.
 * ExitRequest keeps its status; Interrupted and ordinary exceptions become 1.
 */
#include "cli/entry.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/parser.hpp"
#include "cli/tree.hpp"
#include "common/errors.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;

Words rewrite_image_path(Words words) {
  if (words.empty()) return words;
  const std::string& first = words.front();
  if (!first.empty() && first[0] == '-') return words;
  // Tested before the file system, so a folder named like a command cannot hide that command.
  if (is_command_word(first)) return words;
  bool image = first.find_first_of("./\\*") != std::string::npos;
  if (!image) {
    std::error_code ec;
    image = first.empty() || fs::exists(fs::path(first), ec);
  }
  if (image) words.insert(words.begin(), "read");
  return words;
}

int run(const Words& words) {
  const Parser& tree = command_tree();
  const ParseOutcome outcome = parse_command_line(tree, rewrite_image_path(words), version_line());
  if (const auto* stop = std::get_if<ParseExit>(&outcome)) return stop->status;
  const ParsedArgs& args = std::get<ParsedArgs>(outcome);
  if (args.is_none("command")) {
    print_partial(format_help(tree, {}));
    return 0;
  }
  const CommandRow* command = chosen_command(args);
  // A row with own_signals set keeps control of SIGINT, so the flag-setting handler is left out
  // for it.
  if (!command->own_signals) install_interrupt_handler();
  int status = 0;
  try {
    command->handler(args);
    // Catches a Ctrl-C that arrived while the handler was finishing normally, so the run still
    // reports a cancellation.
    check_interrupt();
  } catch (const ExitRequest& exit) {
    status = exit.status;
  } catch (const Interrupted&) {
    print_line();
    print_line("Operation cancelled.");
    status = 1;
  } catch (const std::exception& e) {
    // A wait cut short by Ctrl-C may surface as an ordinary error.
    if (interrupt_requested()) {
      print_line();
      print_line("Operation cancelled.");
    } else {
      print_line("Error: " + error_text(e));
    }
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace vantoria::cli
