"""Configuration store: data home, server configuration, environment file and local API token."""

from ._native import server_config as _native

get_anpr_home = _native.get_anpr_home
get_config_dir = _native.get_config_dir
get_credentials_file = _native.get_credentials_file
get_api_token_path = _native.get_api_token_path
get_default_config = _native.get_default_config
load_config = _native.load_config
save_config = _native.save_config
update_config = _native.update_config
save_default_config = _native.save_default_config
read_env_file = _native.read_env_file
write_env_values = _native.write_env_values
load_credentials = _native.load_credentials
ensure_api_token = _native.ensure_api_token
local_api_token = _native.local_api_token

__all__ = [
    "get_anpr_home",
    "get_config_dir",
    "get_credentials_file",
    "get_api_token_path",
    "get_default_config",
    "load_config",
    "save_config",
    "update_config",
    "save_default_config",
    "read_env_file",
    "write_env_values",
    "load_credentials",
    "ensure_api_token",
    "local_api_token",
]
