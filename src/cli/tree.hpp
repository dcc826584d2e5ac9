#pragma once

// The command tree of `vt-anpr` and the module constants several commands share.

#include <array>
#include <string>

#include "cli/parser.hpp"

namespace vantoria::cli {

// Compared with a file's lower-cased extension; listed in the order folders are searched.
inline constexpr std::array<const char*, 6> ALLOWED_IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png",
                                                                        ".bmp", ".tiff", ".tif"};
inline constexpr const char* ENV_USERNAME = "VANTORIA_ANPR_USERNAME";
inline constexpr const char* ENV_SIGNATURE = "VANTORIA_ANPR_SIGNATURE";

// The usage text of `server` (no final line break). Named without its leading underscore,
// which C++ reserves before a capital letter.
extern const char* const SERVER_HELP;

// The package version text; the same double-underscore name is reserved in C++.
const char* package_version();
// "Vantoria ANPR CLI v" and the version: `--version` and `version` print it.
std::string version_line();

inline constexpr std::array<const char*, 10> kCommandWords = {"config",  "gpu-info",  "gpu-setup",   "model-info",
                                                              "version", "mmc-setup", "mmc-backend", "mmc-uninstall",
                                                              "read",    "server"};

// The whole tree: top-level parser, its commands and the `server` sub-commands (with the hidden
// `server run` entry the process manager starts).
const Parser& command_tree();

}  // namespace vantoria::cli
