/*
 * Provides the low-level file work of the configuration store. Reading is in two steps:
 * read_file_bytes fetches raw bytes under a size limit and reports failure through errno, then
 * decode_text checks them as UTF-8 and unifies line ends. write_private_file fills a randomly
 * named temporary file beside the target and renames it over the target as its last step.
 */
#include "config/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/pycompat.hpp"

namespace vantoria::config {
namespace fs = std::filesystem;

std::optional<std::string> read_file_bytes(const fs::path& path, int* err, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close(), which may change it.
      if (err) *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // out never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 60
    // bytes held, 40 more are accepted and 41 give EFBIG.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      if (err) *err = EFBIG;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// end is exclusive: start 3 and end 5 print as "position 3-4".
[[noreturn]] void decode_error(std::string_view bytes, std::size_t start, std::size_t end, const char* reason) {
  char head[96];
  if (end - start <= 1)
    std::snprintf(head, sizeof head,
                  "can't decode byte 0x%02x in position %zu: ", static_cast<unsigned char>(bytes[start]), start);
  else
    std::snprintf(head, sizeof head, "can't decode bytes in position %zu-%zu: ", start, end - 1);
  throw ValueError(std::string("'utf-8' codec ") + head + reason);
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string decode_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c == '\r') {
        out.push_back('\n');
        if (i + 1 < n && bytes[i + 1] == '\n') ++i;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could start only overlong forms of ASCII, and F5 upwards lies beyond U+10FFFF, so
    // they count as invalid start bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // A lower second byte would encode a value under U+0800, which fits in two bytes; F0 below
      // has the same kind of bound at U+10000.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      decode_error(bytes, i, i + 1, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) decode_error(bytes, i, n, "unexpected end of data");
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
      // The bad byte itself is left out of the reported range, so E2 28 names just E2.
      if (!ok) decode_error(bytes, i, i + k, "invalid continuation byte");
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t code_point_count(std::string_view utf8) noexcept {
  std::size_t count = 0;
  for (char ch : utf8)
    if (!is_cont(static_cast<unsigned char>(ch))) ++count;
  return count;
}

namespace {

std::string temp_name_for(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(rng()));
  return "." + target.filename().string() + suffix;
}

}  // namespace

void write_private_file(const fs::path& path, std::string_view content) {
  // The temporary file shares the target's directory because rename() cannot cross file systems.
  const fs::path dir = path.parent_path();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temp_name_for(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name clash is worth another try with a new name; other errors are thrown at once and
    // name the target.
    if (fd < 0 && errno != EEXIST) files::throw_os_error(errno, path);
  }
  if (fd < 0) files::throw_os_error(EEXIST, path);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    files::throw_os_error(err, path);
  };
  // The mode is set on the open file before the first byte, whatever the umask gave.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // Data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail(errno);
  // fail() is not used here, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    files::throw_os_error(err, path);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    files::throw_os_error(err, path);
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // A variable set to an empty text gives an empty string, not nothing.
  return std::string(v);
}

}  // namespace vantoria::config
