#pragma once

// What every command prints goes to standard output as UTF-8 bytes, whatever the locale. Ctrl-C
// sets a flag that the command's blocking waits check; the entry point turns it into
// "Operation cancelled.".

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "common/process.hpp"

namespace vantoria::cli {

// One line, with its break.
void print_line(std::string_view text = "");
// Text without a break, flushed at once so it shows before the work it announces.
void print_partial(std::string_view text);

// What Python's str() of the error gives: its message (a key error's key quoted).
std::string error_text(const std::exception& e);

// Ends the run with this status; the entry point lets it pass (as a command's own exit does).
// Not a std::exception, so a command's "any error" handlers never catch it.
struct ExitRequest {
  int status;
};

// Ctrl-C reached the process. Not a std::exception either, for the same reason.
struct Interrupted {};

// Installs the SIGINT handler (without SA_RESTART, so blocking calls return early). A second
// Ctrl-C while the first is still pending ends the process the default way.
void install_interrupt_handler();
bool interrupt_requested();
void clear_interrupt();
// Throws Interrupted when Ctrl-C came since the last check.
void check_interrupt();

// Waits for a child, checking for Ctrl-C; on Ctrl-C the child is stopped (it runs in its own
// session, so it did not get the signal) before Interrupted leaves. Returns the exit code.
int wait_child(process::Child& child, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Prints the prompt without a break and reads one line from standard input (without its break).
// Ctrl-C throws Interrupted; the end of input throws ValueError "EOF when reading a line".
std::string read_line(std::string_view prompt);

}  // namespace vantoria::cli
