#pragma once

// The server's settings tree: defaults in code, deep-merged with server_config.yaml, then
// overridden by the ANPR_ environment variables.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/server_defaults.hpp"

namespace vantoria::config {

// The tree as the file holds it: any key, any type. ServerConfig (server_settings.hpp) is the
// typed view the server and the process manager read.
using SettingsTree = nlohmann::ordered_json;

// Defaults of the other keys that have typed readers; the default tree and the typed fields
// both take them from here.
inline constexpr bool kDefaultHealthEnabled = true;
inline constexpr int kDefaultHealthInterval = 30;
inline constexpr int kDefaultHealthMaxFailures = 3;
inline constexpr const char* kDefaultModelsBackend = "cpu";
inline constexpr bool kDefaultMmcEnabled = true;
inline constexpr const char* kDefaultMmcBackend = "cloud";

// The database file in the configuration directory of the data home in force.
std::filesystem::path default_database_path();

// A new tree of the six sections server, models, storage, health, mmc (with local), logging,
// with their default keys in order. The database and log paths follow the data home in force.
SettingsTree get_default_config();

// Defaults, merged with the file (default: server_config.yaml in the configuration directory),
// then the ANPR_ overrides. A file that cannot be read or parsed, or whose top level is not a
// mapping, or that is larger than 1 MiB, writes "Warning: Could not load <path>: <error>" to
// the console and is passed over.
// A bad numeric override throws ValueError; an override whose section the file replaced with a
// non-map throws TypeError. Never writes.
SettingsTree load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Defaults merged with the file, without the ANPR_ overrides: the file's own tree. With
// strict, a file that exists but cannot be loaded throws ValueError or OSError instead of
// printing the warning.
SettingsTree load_file_config(const std::optional<std::filesystem::path>& config_path = std::nullopt,
                              bool strict = false);

// Writes the tree as block YAML (owner-only, replaced in one step) and returns the path.
// A key holding a value that an ANPR_ variable gave (applied by any load in this process, or
// set in the environment now) is written with the file's own value instead, so overrides (the
// secret above all) never reach the file. Writers take turns through a lock file beside the
// settings. Throws OSError when the folder or file cannot be written.
std::filesystem::path save_config(const SettingsTree& config,
                                  const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Merges changes into the file's own tree (defaults and file, no overrides) and writes it,
// under the same lock as save_config, so concurrent updates from threads and processes all
// land. Override values in changes are left out as save_config does. A file that exists but
// cannot be loaded is not replaced: the error is thrown. Returns the path.
std::filesystem::path update_config(const nlohmann::ordered_json& changes,
                                    const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Creates the configuration directory and, when server_config.yaml is missing, writes the
// defaults (no overrides) to it. Returns the file's path either way.
std::filesystem::path save_default_config();

// Merges override into base in place: maps into maps, anything else replaces whole, new keys
// appended, nothing removed.
void deep_merge(nlohmann::ordered_json& base, const nlohmann::ordered_json& override_);

// Applies the ANPR_ variables to the tree in place.
void apply_env_overrides(SettingsTree& config);

}  // namespace vantoria::config
