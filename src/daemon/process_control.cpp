#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "config/paths.hpp"
#include "config/text_file.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"

extern "C" char** environ;

namespace vantoria::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::function<void()>& wait_check() {
  static std::function<void()> check;
  return check;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void set_wait_check(std::function<void()> check) { wait_check() = std::move(check); }

void pause_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  for (;;) {
    if (wait_check()) wait_check()();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, 100ms));
  }
}

std::chrono::milliseconds readiness_timeout() {
  const char* set = std::getenv("VANTORIA_ANPR_READY_TIMEOUT");
  if (set != nullptr && *set != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(set, &end);
    if (*end == '\0' && seconds > 0 && seconds <= 86400)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return std::chrono::seconds(120);
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void say_partial(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

fs::path get_pid_file() { return config::get_config_dir() / "server.pid"; }

std::optional<long long> read_our_pid() {
  const auto text = read_small_file(get_pid_file());
  if (!text) return std::nullopt;
  try {
    return pycompat::parse_int(pycompat::strip(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_pid_file(pid_t pid) {
  const fs::path path = get_pid_file();
  files::make_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << pid;
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw OSError("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path);
}

void remove_pid_file() {
  std::error_code ignored;
  fs::remove(get_pid_file(), ignored);
}

std::vector<std::string> launcher_env() {
  if (::getenv("VANTORIA_ANPR_STARTED_BY") == nullptr)
    return process::environment_with("VANTORIA_ANPR_STARTED_BY", "sdk-cli");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool is_process_alive(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  int status = 0;
  // Our own exited child stays a zombie, which kill(pid, 0) would call alive.
  if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool is_own_process(pid_t pid) {
  const auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1;
    fields >> real;
    return real == static_cast<long long>(::getuid());
  }
  return false;
}

bool is_server_run_process(pid_t pid) {
  if (!is_process_alive(pid) || !is_own_process(pid)) return false;
  const auto cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return false;
  std::vector<std::string> words;
  std::string::size_type start = 0;
  while (start < cmdline->size()) {
    const auto end = cmdline->find('\0', start);
    words.push_back(cmdline->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (words.size() < 3 || words[1] != "server" || words[2] != "run") return false;
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec) return false;
  // A replaced program file shows as "vt-anpr (deleted)".
  return exe.rfind("vt-anpr", 0) == 0;
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  ProcessHandle handle(pid, fd);
  if (!handle.alive()) return std::nullopt;
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::alive() const {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A pidfd turns readable once its process has exited (a zombie included).
  return ::poll(&p, 1, 0) == 0;
}

namespace {
std::function<bool(pid_t, int)>& signal_sender() {
  static std::function<bool(pid_t, int)> sender;
  return sender;
}
}  // namespace

void set_signal_sender_for_tests(std::function<bool(pid_t, int)> sender) { signal_sender() = std::move(sender); }

bool ProcessHandle::signal(int sig) const {
  if (signal_sender()) return signal_sender()(pid_, sig);
  return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

namespace {

bool terminate(const ProcessHandle& process, int first, std::chrono::milliseconds pause, bool last_kill) {
  if (!process.signal(first)) return !process.alive();
  for (int i = 0; i < 10; ++i) {
    if (!process.alive()) return true;
    pause_for(pause);
  }
  if (last_kill) process.signal(SIGKILL);
  for (int i = 0; i < 10; ++i) {
    if (!process.alive()) return true;
    pause_for(100ms);
  }
  return !process.alive();
}

}  // namespace

bool kill_pid_with_signal(const ProcessHandle& process, bool force) {
  return terminate(process, force ? SIGKILL : SIGTERM, 500ms, !force);
}

bool kill_pid(const ProcessHandle& process) { return terminate(process, SIGTERM, 300ms, true); }

}  // namespace vantoria::daemon
