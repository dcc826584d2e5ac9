#pragma once

// The one way the project starts child processes: posix_spawn in a new session (the child leads
// its own process group), every inherited descriptor above 2 closed, signal mask and handlers
// reset. A child is stopped by its process group (SIGTERM, then SIGKILL after a grace period)
// and is never signalled once it has been reaped, so a recycled process id is never hit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantoria::process {

// Fd: the stream is a copy of SpawnOptions::fd (the caller keeps and closes its own).
enum class Stdio { Inherit, Null, Pipe, Fd };

struct SpawnOptions {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv;
  bool new_session = true;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  int fd = -1;
  // "NAME=value" entries; nullopt passes this process's environment.
  std::optional<std::vector<std::string>> env;
};

class Child {
 public:
  // Throws OSError when the program cannot be started (missing, not executable, ...).
  static std::unique_ptr<Child> spawn(const SpawnOptions& options);
  ~Child();  // closes the pipes; does not stop the child
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Exit code once the child has been reaped: its exit status, or minus the signal that ended
  // it (as Python reports it). nullopt while it runs.
  std::optional<int> poll();
  // Waits up to `timeout` for the child to exit; its code, or nullopt when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Sends `sig` to the child's process group, or to the child alone when the group cannot be
  // signalled. Does nothing once the child has exited. Throws OSError when both fail.
  void signal(int sig);
  // SIGTERM, up to `grace` for the exit, then SIGKILL and up to `kill_wait` more. A child that
  // has already exited is not signalled. Throws TimeoutError when it outlives SIGKILL.
  int stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

  // Parent ends of the pipes asked for (-1 otherwise); owned by the Child.
  int stdout_fd() const noexcept { return out_fd_; }
  int stderr_fd() const noexcept { return err_fd_; }

 private:
  Child() = default;
  std::optional<int> poll_locked();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
  int code_ = 0;
};

struct CaptureResult {
  std::optional<int> code;  // nullopt when the time-out killed it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv with standard input inherited and both outputs captured; a child still running
// after `timeout` is killed (with its group). Throws OSError when it cannot be started.
CaptureResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);

// This process's environment as "NAME=value" entries, with `name` set to `value` (replaced
// when present).
std::vector<std::string> environment_with(const std::string& name, const std::string& value);
// This process's environment as "NAME=value" entries, without the variables named.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);
// This process's environment without the variables whose names start with any of the prefixes.
std::vector<std::string> environment_without_prefixes(std::initializer_list<std::string_view> prefixes);

// The program a name starts: a name with "/" is taken as a path; otherwise PATH is searched.
// Only executable regular files count.
std::optional<std::filesystem::path> which(std::string_view name);

}  // namespace vantoria::process
