/*
 * Unpacks tar and zip archives into an existing folder through libarchive. Each member name is
 * first reduced to clean path parts; the folders are then opened one at a time from the
 * destination's descriptor, and the last part is created relative to the folder reached.
 * unpack_tar refuses names and link targets that lead outside, while unpack_zip drops the
 * offending parts and stores links as plain text files. Failures are thrown, and members written
 * before a failure stay on disk.
 */
#include "common/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.hpp"

namespace vantoria::archives {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

// Sole owner of a descriptor; -1 means it holds none. The test is `>= 0` because 0 is a valid
// descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swaps instead of closing: the old descriptor moves into the source and is closed when that is
  // destroyed. In enter(), `dir = Fd(next)` closes the parent folder this way at the end of the
  // statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void refuse(const std::string& why, const std::string& name) {
  throw RuntimeError("refused archive member " + name + ": " + why);
}

// Takes the error number by value, so that later calls which change errno cannot alter the
// message.
[[noreturn]] void os_error(const std::string& what, int err) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + what);
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets a trailing slash, or an empty path, yield a final empty part: "a//b/" gives "a", "",
  // "b", "". Both callers drop empty parts.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Tar: leading "/" stripped, then "." and empty parts dropped and ".." resolved; a name that
// climbs above the folder is refused.
std::vector<std::string> tar_parts(const std::string& name) {
  // "/a/./b/../c" becomes a, c. "a/../../x" is refused at the second "..", when nothing is left to
  // remove.
  std::vector<std::string> out;
  for (auto& p : split(name)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (out.empty()) refuse("it lies outside the install folder", name);
      out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// Zip: every "", "." and ".." part dropped, so the member lands inside.
std::vector<std::string> zip_parts(const std::string& name) {
  // "a/../b" becomes a/b here, where tar_parts would give b. Different names can so end at one
  // path; the later member then replaces the earlier one.
  std::vector<std::string> out;
  for (auto& p : split(name))
    if (!p.empty() && p != "." && p != "..") out.push_back(p);
  return out;
}

// The folder holding parts[0..n-1] below root, created when missing, entered without
// following links (a link on the way is refused).
Fd enter(int root, const std::vector<std::string>& parts, std::size_t n, bool create, const std::string& name) {
  // Works on a duplicate, because Fd closes what it holds and the caller still needs its root.
  // With n = 0 the duplicate itself is returned.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < n; ++i) {
    // An existing entry is accepted at this point; whether it really is a folder is decided by the
    // openat that follows.
    if (create && ::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) os_error(name, errno);
    // Opening relative to the folder already held means each step checks just one path part, and
    // O_NOFOLLOW stops a link at that part from being entered.
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) refuse("its folder is a link or a file", name);
      os_error(name, errno);
    }
    dir = Fd(next);
  }
  return dir;
}

// Removes a non-folder entry of that name, so a new member replaces it and never writes
// through an old link.
void clear_entry(int dir, const std::string& leaf, const std::string& name) {
  struct stat st;
  // Any stat failure counts as nothing to remove. If something is there after all, the exclusive
  // create or link call that follows fails and reports it.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) refuse("a folder of that name exists", name);
  // Removes the name only. If the old file has other hard links, their content is untouched, which
  // truncating it would not achieve.
  if (::unlinkat(dir, leaf.c_str(), 0) != 0) os_error(name, errno);
}

void write_data(archive* a, int fd, const std::string& name) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) throw RuntimeError(std::string("archive read failed: ") + archive_error_string(a));
    // Skips forward without writing: after 4096 bytes, a block at offset 8192 moves the position
    // there, and bytes 4096 to 8191 read as zeros.
    if (offset > written) {  // a sparse hole
      if (::lseek(fd, offset, SEEK_SET) < 0) os_error(name, errno);
      written = offset;
    }
    const char* p = static_cast<const char*>(buf);
    // write() may take fewer bytes than asked, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        os_error(name, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
      written += n;
    }
  }
}

// With `text` the file gets that string, otherwise the data of the current archive entry. A mode
// of 0 keeps the permissions given by 0666 and the umask; any other mode is set exactly, since
// fchmod ignores the umask.
void write_file(archive* a, int dir, const std::string& leaf, mode_t mode, const std::string& name,
                const std::string* text = nullptr) {
  clear_entry(dir, leaf, name);
  // O_EXCL makes this fail if an entry has appeared since clear_entry ran, instead of opening it.
  Fd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) os_error(name, errno);
  if (text) {
    if (::write(fd.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) os_error(name, errno);
  } else {
    write_data(a, fd.get(), name);
  }
  if (mode != 0 && ::fchmod(fd.get(), mode) != 0) os_error(name, errno);
}

// The owner can always read and write; the special bits and write access for group and others are
// removed, and execute for them stays only if the owner has it. 04777 becomes 0755, and 0655
// becomes 0644. The result is never 0, so write_file always applies it.
mode_t tar_file_mode(mode_t m) {
  m &= 07777;
  m |= 0600;
  m &= ~static_cast<mode_t>(07000 | 0022);
  if (!(m & 0100)) m &= ~static_cast<mode_t>(0011);
  return m;
}

// Any compression libarchive knows is accepted, but only the one container format asked for. The
// Reader frees the handle when one of the checks throws.
Reader open_reader(const std::string& path, bool zip) {
  Reader a(archive_read_new());
  if (!a) throw RuntimeError("archive reader unavailable");
  archive_read_support_filter_all(a.get());
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    throw RuntimeError(std::string("cannot open archive: ") + archive_error_string(a.get()));
  return a;
}

// Does not create the folder. A link is followed here, unlike in enter(), because this path comes
// from the caller and not from the archive.
Fd open_root(const std::string& dest_dir) {
  Fd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) os_error(dest_dir, errno);
  return root;
}

int next_entry(archive* a, archive_entry** entry) {
  int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return 0;
  // Warnings are let through and the entry is still used; only codes below ARCHIVE_WARN stop the
  // unpacking.
  if (r < ARCHIVE_WARN) throw RuntimeError(std::string("archive read failed: ") + archive_error_string(a));
  return 1;
}

}  // namespace

void unpack_tar(const std::string& archive_path, const std::string& dest_dir) {
  Reader a = open_reader(archive_path, false);
  Fd root = open_root(dest_dir);
  archive_entry* entry = nullptr;
  while (next_entry(a.get(), &entry)) {
    const char* raw = archive_entry_pathname(entry);
    // Copied because the entry's strings last only until the next header is read.
    const std::string name = raw ? raw : "";
    const auto parts = tar_parts(name);
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (parts.empty()) {
      if (type == AE_IFDIR) continue;  // the folder itself
      refuse("it has no name inside the install folder", name);
    }
    const std::string& leaf = parts.back();
    // Tested before the type, so that a hard link is never written as a file of its own.
    if (hard) {
      const auto target = tar_parts(hard);
      if (target.empty()) refuse("its link target lies outside the install folder", name);
      // The target is taken from the destination folder, not from the member's own folder, and
      // missing folders are not created: the linked file has to be there already.
      Fd from = enter(root.get(), target, target.size() - 1, false, name);
      Fd dir = enter(root.get(), parts, parts.size() - 1, true, name);
      clear_entry(dir.get(), leaf, name);
      if (::linkat(from.get(), target.back().c_str(), dir.get(), leaf.c_str(), 0) != 0) os_error(name, errno);
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        // Only the folder is wanted, so the returned descriptor is closed at once. The mode stored
        // in the archive is not applied to folders.
        enter(root.get(), parts, parts.size(), true, name);
        break;
      }
      case AE_IFREG: {
        Fd dir = enter(root.get(), parts, parts.size() - 1, true, name);
        write_file(a.get(), dir.get(), leaf, tar_file_mode(archive_entry_perm(entry)), name);
        break;
      }
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(entry);
        const std::string target = t ? t : "";
        if (target.empty() || target[0] == '/') refuse("its link target is absolute", name);
        // Refuses any "..", even in a target such as "a/../b" that would stay inside.
        for (auto& p : split(target))
          if (p == "..") refuse("its link target climbs with \"..\"", name);
        Fd dir = enter(root.get(), parts, parts.size() - 1, true, name);
        clear_entry(dir.get(), leaf, name);
        if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) os_error(name, errno);
        break;
      }
      default: refuse("it is a device, pipe or other special file", name);
    }
  }
}

void unpack_zip(const std::string& archive_path, const std::string& dest_dir) {
  Reader a = open_reader(archive_path, true);
  Fd root = open_root(dest_dir);
  archive_entry* entry = nullptr;
  while (next_entry(a.get(), &entry)) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = zip_parts(name);
    if (parts.empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    // A trailing slash marks a folder too, whatever type the entry reports.
    if (type == AE_IFDIR || (!name.empty() && name.back() == '/')) {
      enter(root.get(), parts, parts.size(), true, name);
      continue;
    }
    Fd dir = enter(root.get(), parts, parts.size() - 1, true, name);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      const std::string text = t ? t : "";
      // Creates an ordinary file containing the link's target path, so unpacking a zip makes no
      // links.
      write_file(a.get(), dir.get(), parts.back(), 0, name, &text);
    } else {
      write_file(a.get(), dir.get(), parts.back(), 0, name);
    }
  }
}

}  // namespace vantoria::archives
