#include "provisioning/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::provisioning {

std::optional<std::filesystem::path> user_home() {
  // Like Python's expanduser: $HOME first, then the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return std::nullopt;
}

std::filesystem::path data_home() {
  if (const char* home = std::getenv("VANTORIA_ANPR_HOME"); home && *home) return home;
  // Never a relative folder named "~": that would put the data under the current directory.
  auto home = user_home();
  if (!home) throw RuntimeError("Could not determine home directory.");
  return *home / ".vantoria" / "anpr";
}

}  // namespace vantoria::provisioning
