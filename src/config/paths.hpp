#pragma once

// Where the configuration store's files lie. Each call reads VANTORIA_ANPR_HOME anew;
// none of them touches the disk.

#include <filesystem>

namespace vantoria::config {

std::filesystem::path get_anpr_home();         // the data home
std::filesystem::path get_config_dir();        // data home / "server"
std::filesystem::path get_credentials_file();  // data home / ".vantoria_env"
std::filesystem::path get_api_token_path();    // data home / "server" / "api_token"
std::filesystem::path get_config_file();       // data home / "server" / "server_config.yaml"

}  // namespace vantoria::config
