#pragma once

// The one way to the console: progress and status lines, warnings, and the verbosity level.
// A host (the Python module, the command line) installs its writer and warner once; everything
// else only calls write, warn and verbose_level.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantoria::console {

// VANTORIA_VERBOSE as a 32-bit level: unset or not an integer gives 0; beyond the 32-bit range
// throws OverflowError "value too large to convert to int". Read at each call, so a level set
// before an object is built applies to it.
int verbose_level();

// Text (whole lines, line end included, or a progress line's pieces) to the installed writer;
// the default writes to standard output and flushes. Callable from any thread.
using Writer = std::function<void(std::string_view text)>;
void set_writer(Writer writer);  // empty: the default
void write(std::string_view text);

// A warning text to the installed warner; the default writes "UserWarning: <text>" to standard
// error, each distinct text once. A warner may throw: the operation that warned then fails.
using Warner = std::function<void(const std::string& text)>;
void set_warner(Warner warner);  // empty: the default
void warn(const std::string& text);

// A diagnostic line (no line end) written only when the level is at least 1; a level that does
// not parse counts as 0 here, since a diagnostic must never fail the work.
void verbose(std::string_view line);

// A text from outside (a request, a file) as a log line or warning shows it: at most limit
// bytes, cut on a character boundary and marked with "...". Log lines are kept in memory and
// written to disk, so one request must not make them megabytes long.
inline constexpr std::size_t kLoggedTextLimit = 200;
std::string clipped(std::string_view text, std::size_t limit = kLoggedTextLimit);

}  // namespace vantoria::console
