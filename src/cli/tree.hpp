#pragma once

// The commands of `vt-anpr`, one row each, and the module constants several commands share.

#include <array>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/parser.hpp"

namespace vantoria::cli {

// Compared with a file's lower-cased extension; listed in the order folders are searched.
inline constexpr std::array<const char*, 6> ALLOWED_IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png",
                                                                        ".bmp", ".tiff", ".tif"};
inline constexpr const char* ENV_USERNAME = "VANTORIA_ANPR_USERNAME";
inline constexpr const char* ENV_SIGNATURE = "VANTORIA_ANPR_SIGNATURE";

// The package version text; the same double-underscore name is reserved in C++.
const char* package_version();
// "Vantoria ANPR CLI v" and the version: `--version` and `version` print it.
std::string version_line();

// Where the usage text of `server` lists a sub-command.
enum class ServerSection { None, Lifecycle, Api };

// One command: its parser (word, help line, options with their defaults), the function that runs
// it, and its sub-commands. A sub-command of `server` also has its line in the `server` usage text.
struct CommandRow {
  using Handler = void (*)(const ParsedArgs&);
  Parser parser;  // its `commands` stay empty; the tree takes them from `subcommands`
  Handler handler = nullptr;
  std::vector<CommandRow> subcommands;
  ServerSection section = ServerSection::None;
  std::string summary;       // its line in the `server` usage text
  bool listed_last = false;  // listed after the rest of its section
};

// The rows of the top-level commands, hidden ones included.
const std::vector<CommandRow>& command_rows();

// The usage text of `server` (no final line break), its command lines taken from the rows.
// Named without its leading underscore, which C++ reserves before a capital letter.
extern const std::string& SERVER_HELP;

// The whole tree built from the rows: top-level parser, its commands and the `server`
// sub-commands (with the hidden `server run` entry the process manager starts).
const Parser& command_tree();

// The row the parsed words chose; nullptr when they chose no command.
const CommandRow* chosen_command(const ParsedArgs& args);

// True when `word` is the word of a command shown in the help.
bool is_command_word(const std::string& word);

}  // namespace vantoria::cli
