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
// How long a start waits for the models: VANTORIA_ANPR_READY_TIMEOUT seconds (a positive
// number), else 120.
std::chrono::milliseconds readiness_timeout();

}  // namespace vantoria::daemon
