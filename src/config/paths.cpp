/*
 * Derives each path of the configuration store from the data home that provisioning reports, so
 * they all move together when that home changes.
 */
#include "config/paths.hpp"

#include "provisioning/data_home.hpp"

namespace vantoria::config {

std::filesystem::path get_anpr_home() { return provisioning::data_home(); }
std::filesystem::path get_config_dir() { return get_anpr_home() / "server"; }
std::filesystem::path get_credentials_file() { return get_anpr_home() / ".vantoria_env"; }
std::filesystem::path get_api_token_path() { return get_config_dir() / "api_token"; }
std::filesystem::path get_config_file() { return get_config_dir() / "server_config.yaml"; }

}  // namespace vantoria::config
