#pragma once

// File helpers shared by every download: SHA-256 (streamed and over a file), constant-time
// comparison, a temporary file beside its target that is renamed into place or removed,
// and a per-target lock within the process.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantoria::files {

inline constexpr std::size_t kPieceSize = 1048576;  // 1 MiB: each hashing read and network piece

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // 64 lower-case hexadecimal digits; the hasher is finished afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of the file, read from the start in 1 MiB pieces.
// Throws OSError when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

// Python's OSError text: "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int err, const std::filesystem::path& path);
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path);
// The folder and its parents (nothing for an empty path); an OSError as above. Folders made
// here get mode (less the umask); those already there keep theirs.
void make_directories(const std::filesystem::path& dir, unsigned mode = 0777);

// Equal texts, compared without stopping at the first difference; different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// A file at target + suffix in the target's folder (so the final rename stays in one file
// system), created or truncated with the default permissions. commit() renames it over the
// target in one step; the destructor removes it if it still exists (errors ignored).
// A durable file reaches the disk before it is renamed, so not even a power cut shows a torn
// file under the target's name; without that, a crash of the process still never does.
class TempFile {
 public:
  TempFile(std::filesystem::path target, const std::string& suffix, bool durable = true);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const noexcept { return temp_; }
  // Opens (creates or truncates) the file. Throws OSError.
  void open();
  bool is_open() const noexcept { return fd_ >= 0; }
  // Writes all bytes. Throws OSError.
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Flushes and closes; throws OSError when the data may not have reached the file.
  void close();
  // Closes if needed and renames over the target. Throws OSError.
  void commit();
  // Names another target for commit(); the temporary file keeps its name.
  void retarget(std::filesystem::path target) { target_ = std::move(target); }
  // Closes and removes the file now; errors ignored.
  void discard() noexcept;

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool durable_;
};

// ".part" followed by the process id, the usual suffix of a download's temporary file.
std::string part_suffix();

// Removes from dir (not its subfolders) the temporary files that a killed writer left: names
// "<target>.part<pid>" (TempFile with part_suffix) and ".<target>.<pid>.<16 hex digits>.tmp" (the
// configuration store's private files) whose process no longer runs. The pid of this process
// counts as gone: call it before this process writes there. Errors are ignored; returns the count.
std::size_t remove_orphaned_temp_files(const std::filesystem::path& dir);

// Holds an in-process lock on one target path (its absolute, lexically normal form), so two
// threads never write the same temporary file or rename over each other. *waited tells
// whether another holder had to be waited for (then the target may have changed meanwhile).
std::unique_lock<std::mutex> lock_target(const std::filesystem::path& target, bool* waited = nullptr);

}  // namespace vantoria::files
