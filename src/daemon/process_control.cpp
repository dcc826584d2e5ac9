/*
 * Records, recognises and stops server processes by means of a pid file, /proc and pidfds. The pid
 * file holds just a number, so is_server_run_process compares the owner, command line, program and
 * data home of the process behind it before it counts as our server. Signals go through
 * ProcessHandle, which stays tied to one process even if its pid is reused. Waits go through
 * pause_for, which runs a process-wide check that may throw to break off the wait, so code that
 * holds a resource across a wait must release it on that path too. A file lock makes starts take
 * turns.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// A static inside the function is built on first use, so it does not depend on the order in which
// globals are set up. An empty function means there is no check.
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

// The check runs before each slice and once more at the end, so even a zero span calls it once. A
// 250 ms span sleeps for about 100, 100 and 50 ms. An exception from the check ends the wait early
// and reaches the caller.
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
    // The whole text must be a number: "90s" falls back to 120 seconds, as do zero, negative
    // values and anything above one day. Fractions count, so "1.5" gives 1500 ms.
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

// Returns the number as recorded; whether such a process exists is for the caller to check. A
// missing, oversized or unparsable file gives nullopt.
std::optional<long long> read_our_pid() {
  // Only a small regular file is a pid file: a link to /dev/zero or a FIFO would be read forever.
  const int fd = ::open(get_pid_file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text(64, '\0');
  ssize_t got = -1;
  // fstat looks at the open descriptor, so the file checked is the file read, even if the path is
  // replaced in between.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 64) got = ::read(fd, text.data(), 64);
  ::close(fd);
  if (got < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  try {
    return pycompat::parse_int(pycompat::strip(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old pid or
// the new one but never half a number. Our pid in the temporary name keeps two writing processes
// apart.
void write_pid_file(pid_t pid) {
  const fs::path path = get_pid_file();
  files::make_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << pid;
    // Closed by hand so that a failed flush, for example on a full disk, shows in the stream state
    // before the rename. The destructor would hide it.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw OSError("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path);
}

// Holds an exclusive lock among starts that share a config directory until the destructor closes
// the descriptor. The file itself stays behind; only the flock on it matters.
StartLock::StartLock() {
  const fs::path path = get_pid_file().parent_path() / "start.lock";
  files::make_directories(path.parent_path());
  // O_CLOEXEC keeps a spawned server from inheriting the descriptor, which would hold the lock for
  // as long as that server runs.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw OSError(files::os_error_text(errno, path));
  // Polls instead of blocking in flock, so that the wait check gets its turn. There is no time
  // limit of its own.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd_);
      throw OSError(files::os_error_text(err, path));
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
      pause_for(200ms);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
}

StartLock::~StartLock() { ::close(fd_); }

void remove_pid_file() {
  std::error_code ignored;
  fs::remove(get_pid_file(), ignored);
}

// A value already in the environment is passed on unchanged, so the mark of an outer launcher
// survives.
std::vector<std::string> launcher_env() {
  if (::getenv("VANTORIA_ANPR_STARTED_BY") == nullptr)
    return process::environment_with("VANTORIA_ANPR_STARTED_BY", "sdk-cli");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Has a side effect: an exited child of the caller is reaped here, and its exit status is lost to
// later waits.
bool is_process_alive(long long pid) {
  // waitpid and kill read zero and negative numbers as process groups, and a number beyond pid_t
  // would be cut down to some other pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  int status = 0;
  // Our own exited child stays a zombie, which kill(pid, 0) would call alive.
  if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter comes after the name in parentheses, which may itself contain ")" or spaces,
  // hence the search from the end. In "42 (a) b) Z 1" the Z stands two characters after the last
  // ")".
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool is_own_process(pid_t pid) {
  const auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    // The line lists the real, effective, saved and filesystem uid. Only the real one is compared,
    // so root too gets false for another user's process.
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
  // Each argument in cmdline ends with a zero byte, so the loop stops at the end of the data
  // without adding an empty last word.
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
  // The link names the program file that really runs, whatever the first argument claims. Suffixes
  // come off in the order below so that "vt-anpr.previous (deleted)" loses both.
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec) return false;
  // A program replaced by an upgrade shows as "vt-anpr.previous" or "vt-anpr (deleted)"; another
  // program whose name merely begins the same is not ours.
  for (const char* tail : {" (deleted)", ".previous"})
    if (exe.size() > std::strlen(tail) && exe.ends_with(tail)) exe.resize(exe.size() - std::strlen(tail));
  return exe == "vt-anpr" && serves_this_data_home(pid);
}

// Tells apart servers of one user that work on different data homes, going by the environment each
// was started with. VANTORIA_ANPR_HOME takes precedence over HOME, an empty value counts as unset,
// and anything unreadable gives false.
bool serves_this_data_home(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto environment = read_small_file(proc + "/environ");
  if (!environment) return false;
  std::string anpr_home, home;
  std::string::size_type start = 0;
  while (start < environment->size()) {
    auto end = environment->find('\0', start);
    if (end == std::string::npos) end = environment->size();
    const std::string_view entry(environment->data() + start, end - start);
    if (entry.starts_with("VANTORIA_ANPR_HOME=")) anpr_home = entry.substr(19);
    if (entry.starts_with("HOME=")) home = entry.substr(5);
    start = end + 1;
  }
  fs::path theirs;
  if (!anpr_home.empty())
    theirs = anpr_home;
  else if (!home.empty())
    theirs = fs::path(home) / ".vantoria" / "anpr";
  else
    return false;
  std::error_code ec;
  // A relative home refers to the other process's working directory, not to ours.
  if (theirs.is_relative()) theirs = fs::read_symlink(proc + "/cwd", ec) / theirs;
  if (ec) return false;
  const fs::path ours = fs::weakly_canonical(fs::absolute(config::get_anpr_home()), ec);
  if (ec) return false;
  // Canonical forms let a symlinked path match its target; weakly_canonical also accepts a path
  // whose last parts do not exist.
  return fs::weakly_canonical(theirs, ec) == ours && !ec;
}

// Gives nullopt for a process that is gone or already a zombie, and when no pidfd can be opened.
std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  ProcessHandle handle(pid, fd);
  if (!handle.alive()) return std::nullopt;
  return handle;
}

// The source must give up its descriptor, or its destructor would close the one now held by the
// new handle.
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
  // A sender that has been set replaces the system call entirely, and its return value stands for
  // success.
  if (signal_sender()) return signal_sender()(pid_, sig);
  return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

namespace {

// Returns true once the process is gone. With a pause of 300 ms the first signal gets about 3 s to
// work, and after the optional SIGKILL another second follows.
bool terminate(const ProcessHandle& process, int first, std::chrono::milliseconds pause, bool last_kill) {
  // Sending fails if the process has already exited, which is the wanted result, or if it may not
  // be signalled, which is not; alive() decides between the two.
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

namespace {

// The caller's live processes whose session is `leader`, held by pidfd.
std::vector<ProcessHandle> session_members(pid_t leader) {
  std::vector<ProcessHandle> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_small_file(entry.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the name come state, parent, group and session: " S 1 40 40 0" gives session 40.
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    const pid_t pid = static_cast<pid_t>(std::stoll(name));
    // A zombie no longer reacts to signals, and counting it would keep stop_session waiting for
    // nothing.
    if (session != leader || state == "Z" || !is_own_process(pid)) continue;
    if (auto handle = ProcessHandle::open(pid)) out.push_back(std::move(*handle));
  }
  return out;
}

}  // namespace

// Members are listed afresh at each step, so a process forked during the wait still gets the
// SIGKILL. The session has about 3 s to end by itself and 2 s more after the kill. Survivors are
// not reported, and a process that moved to a session of its own is not reached.
void stop_session(pid_t leader) {
  if (leader <= 0) return;
  for (const auto& p : session_members(leader)) p.signal(SIGTERM);
  for (int i = 0; i < 30 && !session_members(leader).empty(); ++i) pause_for(100ms);
  for (const auto& p : session_members(leader)) p.signal(SIGKILL);
  for (int i = 0; i < 20 && !session_members(leader).empty(); ++i) pause_for(100ms);
}

}  // namespace vantoria::daemon
