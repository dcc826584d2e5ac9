#include "common/console.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::console {
namespace {

std::mutex g_mutex;
Writer g_writer;
Warner g_warner;

void default_write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void default_warn(const std::string& text) {
  // Each distinct text once, as the interpreter's default filter shows it; the memory is bounded
  // because the texts can carry words from requests.
  static std::mutex m;
  static std::set<std::string> seen;
  constexpr std::size_t kRemembered = 1024;
  {
    std::lock_guard lock(m);
    if (seen.count(text)) return;
    if (seen.size() < kRemembered) seen.insert(text);
  }
  const std::string line = "UserWarning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

template <class Hook>
Hook installed(const Hook& slot) {
  std::lock_guard lock(g_mutex);
  return slot;
}

}  // namespace

int verbose_level() {
  const char* raw = std::getenv("VANTORIA_VERBOSE");
  std::int64_t value = 0;
  try {
    value = pycompat::parse_int(raw != nullptr ? raw : "0");
  } catch (const ValueError&) {
    return 0;
  } catch (const OverflowError&) {
    throw OverflowError("value too large to convert to int");
  }
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw OverflowError("value too large to convert to int");
  return static_cast<int>(value);
}

void set_writer(Writer writer) {
  std::lock_guard lock(g_mutex);
  g_writer = std::move(writer);
}

void set_warner(Warner warner) {
  std::lock_guard lock(g_mutex);
  g_warner = std::move(warner);
}

void write(std::string_view text) {
  // Called outside the lock: a writer may take time, throw, or write again.
  if (const Writer writer = installed(g_writer))
    writer(text);
  else
    default_write(text);
}

void warn(const std::string& text) {
  if (const Warner warner = installed(g_warner))
    warner(text);
  else
    default_warn(text);
}

void verbose(std::string_view line) {
  int level = 0;
  try {
    level = verbose_level();
  } catch (const OverflowError&) {
    return;
  }
  if (level < 1) return;
  std::string text(line);
  text += '\n';
  write(text);
}

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the first byte of a UTF-8 sequence, so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace vantoria::console
