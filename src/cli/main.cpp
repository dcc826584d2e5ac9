#include <filesystem>
#include <system_error>

#include "cli/entry.hpp"
#include "daemon/daemon.hpp"

int main(int argc, char** argv) {
  // The file this process runs, read now: an upgrade may replace it before a child is started.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) vantoria::daemon::set_program_path(self);
  return vantoria::cli::run(vantoria::cli::Words(argv + (argc > 0 ? 1 : 0), argv + argc));
}
