#pragma once

#include <filesystem>

namespace vantoria::provisioning {

// The per-user data home: VANTORIA_ANPR_HOME when set and not empty (taken verbatim: no "~"
// expansion, relative paths allowed), else ~/.vantoria/anpr. Read at every call; creates nothing.
std::filesystem::path data_home();

}  // namespace vantoria::provisioning
