#pragma once

#include <filesystem>
#include <optional>

namespace vantoria::provisioning {

// The per-user data home: VANTORIA_ANPR_HOME when set and not empty (taken verbatim: no "~"
// expansion, relative paths allowed), else ~/.vantoria/anpr. Read at every call; creates nothing.
// Throws RuntimeError "Could not determine home directory." when the default applies and the
// user's home is unknown.
std::filesystem::path data_home();

// The user's home folder: HOME when set and not empty, else the password database; nullopt when
// neither tells.
std::optional<std::filesystem::path> user_home();

}  // namespace vantoria::provisioning
