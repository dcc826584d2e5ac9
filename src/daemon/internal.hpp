#pragma once

// Helpers shared by the process manager's files only.

#include <chrono>
#include <string>

namespace vantoria::daemon {

// Sleeps, calling the wait check about every 100 ms.
void pause_for(std::chrono::milliseconds span);
// One line (or a piece without a break) to standard output, flushed.
void say(const std::string& line = "");
void say_partial(const std::string& text);

}  // namespace vantoria::daemon
