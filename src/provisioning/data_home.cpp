#include "provisioning/data_home.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vantoria::provisioning {

std::filesystem::path data_home() {
  if (const char* home = std::getenv("VANTORIA_ANPR_HOME"); home && *home) return home;
  // Like Python's expanduser: $HOME first, then the password database.
  const char* user_home = std::getenv("HOME");
  if (!user_home || !*user_home) {
    if (const passwd* pw = getpwuid(getuid())) user_home = pw->pw_dir;
  }
  return std::filesystem::path(user_home ? user_home : "~") / ".vantoria" / "anpr";
}

}  // namespace vantoria::provisioning
