/*
 * File helpers built on POSIX calls: directory creation, SHA-256 through OpenSSL, and replacing a
 * file by way of a temporary one. A TempFile is opened, written, closed and then renamed over its
 * target by commit; without a commit its destructor removes it. The writer's pid in the temporary
 * name lets remove_orphaned_temp_files recognise what a dead process left behind. lock_target
 * makes threads of this process take turns on one target. System call failures mostly surface as
 * OSError carrying errno and the path.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::files {
namespace {}  // namespace

std::string os_error_text(int err, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pycompat::repr(path.string());
}

void throw_os_error(int err, const std::filesystem::path& path) { throw OSError(os_error_text(err, path)); }

void make_directories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return;
  std::error_code ec;
  if (mode == 0777) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir);
    return;
  }
  if (std::filesystem::is_directory(dir, ec)) return;
  // Parents come first, so each directory created on the way gets the same mode; the comparison
  // with dir ends the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_directories(dir.parent_path(), mode);
  // EEXIST is no failure: another thread or process may have created it since the check, and for
  // "a/b/" the recursion on "a/b" already has.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) throw_os_error(errno, dir);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
    throw RuntimeError("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the hash, so call this once per object and update nothing afterwards.
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw RuntimeError("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  Sha256 hash;
  std::vector<char> piece(kPieceSize);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) break;
    hash.update(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hash.hex_digest();
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Unequal lengths return at once; for equal lengths the time does not depend on where the
  // contents differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TempFile::TempFile(std::filesystem::path target, const std::string& suffix, bool durable)
    : target_(std::move(target)), temp_(target_.string() + suffix), durable_(durable) {}

TempFile::~TempFile() { discard(); }

void TempFile::open() {
  if (fd_ >= 0) return;
  // O_TRUNC empties a leftover of the same name. It also means that reopening after close drops
  // earlier bytes, so finish all writes before closing.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw_os_error(errno, temp_);
}

void TempFile::write(const void* data, std::size_t size) {
  if (fd_ < 0) open();
  const char* p = static_cast<const char*>(data);
  while (size) {
    // The kernel may take only part: if 60 of 100 bytes are accepted, p moves on by 60 and the
    // loop writes the other 40.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, temp_);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TempFile::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before anything can throw, so the destructor does not close the same descriptor twice.
  fd_ = -1;
  // A rename after a crash must never expose a file whose bytes never reached the disk.
  bool ok = !durable_ || ::fsync(fd) == 0;
  // Keeps the fsync error, which the close below could overwrite; a close error is reported only
  // if fsync did not fail.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw_os_error(err, temp_);
}

void TempFile::commit() {
  if (fd_ < 0 && !std::filesystem::exists(temp_)) open();  // an empty body still makes a file
  // Must precede the rename: a failed flush or close throws here, while the target still has its
  // old content.
  close();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_os_error(errno, target_);
}

void TempFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Errors are ignored, as this runs in the destructor; after a commit the temporary name is
  // normally gone already.
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

// The pid keeps processes writing the same target apart. Threads of one process get the same name
// and need lock_target.
std::string part_suffix() { return ".part" + std::to_string(::getpid()); }

namespace {

bool all_of_set(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// The writer's pid in a temporary file's name, or 0 for any other name.
pid_t temp_file_owner(std::string_view name) {
  // Two name forms are understood: "x.part123" and ".x.123.0123456789abcdef.tmp" both give 123.
  // "x.part1.bin" gives 0, since "1.bin" is not all digits.
  std::string_view digits;
  if (const auto at = name.rfind(".part"); at != std::string_view::npos && at > 0) {
    digits = name.substr(at + 5);
  } else if (name.size() > 1 && name.front() == '.' && name.ends_with(".tmp")) {
    std::string_view stem = name.substr(0, name.size() - 4);
    const auto hex_dot = stem.rfind('.');
    if (hex_dot == std::string_view::npos || !all_of_set(stem.substr(hex_dot + 1), "0123456789abcdef") ||
        stem.size() - hex_dot - 1 != 16) {
      return 0;
    }
    stem = stem.substr(0, hex_dot);
    const auto pid_dot = stem.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return 0;
    digits = stem.substr(pid_dot + 1);
  }
  // Nine digits at most keep the number within a 32-bit pid_t, so stol cannot overflow.
  if (!all_of_set(digits, "0123456789") || digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

}  // namespace

std::size_t remove_orphaned_temp_files(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // A directory that cannot be opened sets ec, and the loop ends with nothing removed.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = temp_file_owner(it->path().filename().native());
    // Zero must not reach kill, where it would address the whole process group.
    if (owner <= 0) continue;
    // EPERM: the process exists under another user, so its file may still be in use.
    const bool running = owner != ::getpid() && (::kill(owner, 0) == 0 || errno == EPERM);
    std::error_code rm;
    // Files with this process's own pid count as leftovers of an earlier process with that number,
    // so call this before creating temporary files in dir.
    if (!running && it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

std::unique_lock<std::mutex> lock_target(const std::filesystem::path& target, bool* waited) {
  static std::mutex table_mutex;
  // Entries stay for the life of the process: one small mutex per distinct target.
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  // Different spellings must share a mutex: "d/../x" and "x" give the same key. Symbolic links are
  // not resolved.
  auto key = std::filesystem::absolute(target, ec).lexically_normal().string();
  if (ec) key = target.lexically_normal().string();
  std::mutex* m;
  {
    // The table lock covers the lookup only, so waiting for one target does not hold up the
    // others.
    std::lock_guard guard(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Tried without blocking first so that waited can tell the caller whether another holder was in
  // the way, and the target may have changed meanwhile.
  std::unique_lock<std::mutex> lock(*m, std::try_to_lock);
  if (waited) *waited = !lock.owns_lock();
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

}  // namespace vantoria::files
