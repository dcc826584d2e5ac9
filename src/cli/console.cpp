/*
 * Carries the commands' terminal output and input, with Ctrl-C handled by polling. The SIGINT
 * handler sets one flag, and read_line and wait_child look at it between short waits and throw
 * Interrupted. The flag stays set after the throw until clear_interrupt resets it.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/errors.hpp"

namespace vantoria::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) {
  // SIGINT is blocked while its handler runs, so the raised signal is delivered when the handler
  // returns, by then with the default action.
  if (g_interrupted) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  g_interrupted = 1;
}

}  // namespace

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void print_partial(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string error_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->python_str();
  return e.what();
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupted != 0; }

void clear_interrupt() { g_interrupted = 0; }

void check_interrupt() {
  if (g_interrupted) throw Interrupted{};
}

int wait_child(process::Child& child, std::chrono::milliseconds grace) {
  for (;;) {
    if (const auto code = child.wait_for(std::chrono::milliseconds(100))) return *code;
    if (interrupt_requested()) {
      child.stop(grace, std::chrono::seconds(5));
      throw Interrupted{};
    }
  }
}

std::string read_line(std::string_view prompt) {
  print_partial(prompt);
  std::string line;
  for (;;) {
    check_interrupt();
    char c;
    // Reading byte by byte takes nothing beyond the line break, so later input stays available to
    // the next reader.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // Back to the top of the loop, where check_interrupt decides whether the signal was Ctrl-C.
      if (errno == EINTR) continue;
      throw OSError("cannot read standard input");
    }
    if (n == 0) {
      if (line.empty()) throw ValueError("EOF when reading a line");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace vantoria::cli
