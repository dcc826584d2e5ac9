/*
 * Starts child processes with posix_spawnp, watches and stops them, and builds on that a helper
 * that runs a program while collecting both its outputs. Child::spawn turns the options into spawn
 * actions and attributes, and the Child it returns holds the process id and the parent's pipe
 * ends. Polling, waiting, signalling and stopping all pass through poll_locked, which reaps under
 * one mutex and remembers the code. The environment functions build entry lists in the form
 * SpawnOptions::env takes, and which does a PATH search of its own, apart from the one made when
 * spawning.
 */
#include "common/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

extern char** environ;

namespace vantoria::process {
namespace {

using namespace std::chrono;

[[noreturn]] void throw_os(const std::string& what, int err) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + what);
}

// Ties the destroy call to scope, so a throw from route or a failed start still releases the
// actions.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct Attr {
  posix_spawnattr_t attr;
  Attr() { posix_spawnattr_init(&attr); }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

// Resetting to -1 makes a second close of the same variable do nothing, so an already released
// number is never closed again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that exits with 3 gives 3; one ended by SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

}  // namespace

std::unique_ptr<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw ValueError("no program to start");
  // The C library would read each argument only up to a NUL.
  for (const auto& a : options.argv)
    if (a.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  FileActions actions;
  Attr attr;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // The slots hold -1 until pipe2 fills them, so this works whichever of the route calls below
  // failed.
  auto cleanup = [&] {
    for (int* p : {out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Stdio::Inherit matches no branch: without an action the child simply keeps the parent's
  // stream.
  auto route = [&](Stdio how, int target, int pipe_fds[2]) {
    if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (how == Stdio::Pipe) {
      if (target == 0) throw ValueError("standard input cannot be a pipe here");
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os("pipe", errno);
      // The copy made by dup2 lacks close-on-exec, so it survives the exec while the original pipe
      // ends do not.
      posix_spawn_file_actions_adddup2(&actions.fa, pipe_fds[1], target);
    } else if (how == Stdio::Fd) {
      if (options.fd < 0) throw ValueError("no descriptor given for the child's stream");
      posix_spawn_file_actions_adddup2(&actions.fa, options.fd, target);
    }
  };
  try {
    // Spawn actions run in the order they were added, so these copies onto 0 to 2 must be added
    // before the closefrom below; otherwise their source descriptors would already be closed.
    route(options.in, 0, nullptr);
    route(options.out, 1, out_pipe);
    route(options.err, 2, err_pipe);
  } catch (...) {
    cleanup();
    throw;
  }
  // Descriptors another thread opened without close-on-exec must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  // The signal sets below count only with these flags. Without them the child would inherit the
  // parent's blocked signals, and signals ignored here would stay ignored after the exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  posix_spawnattr_setsigdefault(&attr.attr, &all);

  // The pointers borrow from the strings in options, which outlive the spawn call; the list must
  // end in a null pointer.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, which is why rc goes to
  // throw_os.
  int rc = ::posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), options.env ? envp.data() : environ);
  if (rc != 0) {
    cleanup();
    throw_os(pycompat::repr(options.argv[0]), rc);
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  // The parent must drop its write ends: while it holds one, reading the pipe would never reach
  // end of file, even after the child has gone.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  return child;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// The caller must hold mutex_. Once reaped_ is set, waitpid is not called again, because the id
// may by then belong to another process.
std::optional<int> Child::poll_locked() {
  if (reaped_) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  // ECHILD: reaped elsewhere (SIGCHLD ignored); the status is lost, as Python reports it.
  code_ = r == pid_ ? decode_status(status) : 0;
  return code_;
}

std::optional<int> Child::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  return poll_locked();
}

// Polls with pauses of 2, 4, 8, 16, 32 and then 50 ms, the last one cut to the time left. A zero
// timeout still polls once. The mutex is free during the pauses, so another thread can signal the
// child meanwhile.
std::optional<int> Child::wait_for(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  auto pause = milliseconds(2);
  for (;;) {
    if (auto code = poll()) return code;
    auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

void Child::signal(int sig) {
  // The lock covers both the check and the kill, so no other thread can reap through this Child in
  // between.
  std::lock_guard<std::mutex> lock(mutex_);
  // An unreaped child keeps its process id and group id reserved, so neither can be reused.
  if (poll_locked()) return;
  // This works when the child leads its own group, as new_session arranges. Otherwise the call
  // falls through to the single process, where ESRCH counts as success because nothing is left to
  // signal.
  if (::killpg(pid_, sig) == 0) return;
  if (::kill(pid_, sig) == 0 || errno == ESRCH) return;
  throw_os("kill", errno);
}

// signal polls again before sending, so a child that exits between two steps is left alone and the
// next wait_for returns its stored code at once.
int Child::stop(milliseconds grace, milliseconds kill_wait) {
  if (auto code = poll()) return *code;
  signal(SIGTERM);
  if (auto code = wait_for(grace)) return *code;
  signal(SIGKILL);
  if (auto code = wait_for(kill_wait)) return *code;
  throw TimeoutError("process " + std::to_string(pid_) + " did not exit within " +
                     pycompat::float_repr(kill_wait.count() / 1000.0) + " seconds after SIGKILL");
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  // The "=" belongs to the prefix, so setting PATH leaves an entry such as PATH_EXTRA=1 in place.
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
  env.push_back(prefix + value);
  return env;
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" counts as a name in full, since find then gives npos.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) env.emplace_back(entry);
  }
  return env;
}

std::vector<std::string> environment_without_prefixes(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // Only the name is compared, never the value. An empty prefix matches every name and so leaves
    // nothing.
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
      env.emplace_back(entry);
  }
  return env;
}

CaptureResult run_capture(const std::vector<std::string>& argv, milliseconds timeout,
                          const std::optional<std::vector<std::string>>& env) {
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto child = Child::spawn(options);
  CaptureResult result;
  const auto deadline = steady_clock::now() + timeout;
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  // Both pipes are drained in one loop: a child blocked on a full error pipe would never finish
  // its standard output if the two were read in turn.
  while (open_count > 0) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so this retires the stream. The real descriptor stays
        // with the Child, which closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (!result.timed_out) {
    // Closed outputs do not mean the child has exited, so the exit gets what remains of the same
    // deadline; at zero it is still polled once.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    result.code = child->wait_for(std::max(left, milliseconds(0)));
    if (!result.code) result.timed_out = true;
  }
  // Output read before the time-out is kept. The wait reaps the killed child, and the code is
  // cleared even if that wait obtained one.
  if (result.timed_out) {
    child->signal(SIGKILL);
    child->wait_for(milliseconds(5000));
    result.code.reset();
  }
  return result;
}

std::optional<std::filesystem::path> which(std::string_view name) {
  auto usable = [](const std::string& p) {
    struct stat st;
    // Directories usually pass the X_OK test too, hence the check for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (usable(p)) return std::filesystem::path(p);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty entries, which shells take as the current directory, are skipped: "/a::/b" tries only
    // /a and /b.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (usable(candidate)) return std::filesystem::path(candidate);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vantoria::process
