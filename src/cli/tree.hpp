#pragma once

// The commands of `vt-anpr`, one row each, and the module constants several commands share.

#include <array>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/command_row.hpp"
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
