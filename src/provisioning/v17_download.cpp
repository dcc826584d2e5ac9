/*
 * Checks model files against their records and replaces those that fail, from a shipped copy or
 * from the store. Both ways write to a temporary file for the target, hash the bytes as they pass,
 * and commit only when the byte count and SHA-256 agree with the record, so a broken transfer does
 * not replace the model file. v17_restore_shipped gives up quietly and reports false, whereas
 * v17_fetch_model is the last resort and throws a message for the user. The network time-out is a
 * process-wide setting behind a mutex.
 */
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "provisioning/models.hpp"
#include "provisioning/v17_store.hpp"

namespace vantoria::provisioning {
namespace {

namespace fs = std::filesystem;

constexpr double kMiB = 1048576.0;

std::mutex g_mutex;
std::optional<std::chrono::seconds> g_timeout;

// Type and presence are checked here, but not the form of the text: a malformed digest simply
// fails the later comparison.
std::string record_sha256(const ModelFileRecord& record) {
  if (!record.is_object()) throw TypeError("a model record must be an object");
  auto it = record.find("sha256");
  if (it == record.end()) throw KeyError("sha256");
  if (!it->is_string()) throw TypeError("sha256 is not a text");
  return it->get<std::string>();
}

// What the HTTP client's standard handling does on a redirect, restricted to HTTPS targets.
bool https_only_redirect(const std::string& new_url, std::string& reason) {
  std::string lower = new_url.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "https://") {
    reason = "redirect away from HTTPS refused";
    return false;
  }
  return true;
}

// Copies src into the temporary file beside the target, hashing what was copied.
std::string copy_hashed(const fs::path& src, files::TempFile& temp, std::int64_t& copied) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError("cannot read " + src.string());
  files::Sha256 hash;
  std::string piece(files::kPieceSize, '\0');
  temp.open();
  copied = 0;
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    // A signal interrupted the read before any data came; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw OSError("cannot read " + src.string());
    }
    // Zero bytes means the end of the file. The caller compares copied with the record's size, so
    // a file that shrank meanwhile is noticed.
    if (n == 0) break;
    hash.update(piece.data(), static_cast<std::size_t>(n));
    temp.write(piece.data(), static_cast<std::size_t>(n));
    copied += n;
  }
  ::close(fd);
  return hash.hex_digest();
}

}  // namespace

std::chrono::seconds network_timeout() {
  std::lock_guard lock(g_mutex);
  return g_timeout.value_or(std::chrono::seconds(60));
}

void set_network_timeout(std::optional<std::chrono::seconds> timeout) {
  std::lock_guard lock(g_mutex);
  g_timeout = timeout;
}

ProgressBar::ProgressBar(std::int64_t total_bytes, std::string description)
    : total(total_bytes), desc(std::move(description)) {}

void ProgressBar::update(std::int64_t n) {
  // n is the size of the new piece, not the running total.
  current += n;
  std::string line;
  double mb = static_cast<double>(current) / kMiB;
  if (total > 0) {
    // The product is formed in 128 bits, so that a large byte count times 100 cannot overflow; 50
    // of 200 bytes gives 25. The branch above it keeps a total of zero out of the division.
    auto pct = static_cast<long long>(static_cast<__int128>(current) * 100 / total);
    line = fmt::format("\r{}: {:.1f}/{:.1f} MB ({}%)", desc, mb, static_cast<double>(total) / kMiB, pct);
  } else {
    line = fmt::format("\r{}: {:.1f} MB", desc, mb);
  }
  // The line starts with a carriage return and has no newline, so each update overwrites the last
  // one; close ends the line.
  console::write(line);
}

void ProgressBar::close() { console::write("\n"); }

// Goes from cheap to costly: the record's size, the file type, the file's length, and only then
// the hash over the whole file. A record without a usable size throws even when the file is
// absent.
bool v17_model_matches(const fs::path& path, const ModelFileRecord& record) {
  const std::int64_t size = record_int(record, "size");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto actual = fs::file_size(path, ec);
  if (ec || static_cast<std::int64_t>(actual) != size) return false;
  const std::string expected = record_sha256(record);
  return files::constant_time_equal(files::sha256_file(path), expected);
}

void v17_fetch_model(const std::string& file_name, const ModelFileRecord& record,
                     const std::optional<std::string>& address) {
  const fs::path target = v17_model_path(file_name);
  std::int64_t size = 0;
  std::string expected, prefix;
  try {
    size = record_int(record, "size");
    expected = record_sha256(record);
    // Rebuilt from the record, so the address must point to this very file and generation under
    // the current store base.
    prefix = v17_address_prefix(file_name, record);
  } catch (const KeyError& e) {
    throw ValueError(file_name + ": the record has no " + e.what());
  }
  // An address shorter than the prefix fails as well, because compare then sees fewer characters.
  if (!address || address->compare(0, prefix.size(), prefix) != 0)
    throw V17ModelError("No usable download address was given for " + file_name + ".");
  files::make_directories(target.parent_path());

  // Created after the folder exists, as the temporary file lies beside the target.
  files::TempFile temp(target, files::part_suffix());
  files::Sha256 hash;
  std::int64_t received = 0;
  std::optional<ProgressBar> bar;
  std::exception_ptr transfer_error;
  try {
    http::Request request;
    request.url = *address;
    request.on_redirect = &https_only_redirect;
    request.connect_timeout = request.read_timeout = network_timeout();
    request.body_piece_size = files::kPieceSize;
    request.on_open = [&](const http::Response&) {
      // Set up when the response opens, so a connection that fails earlier leaves no progress line
      // behind.
      bar.emplace(size, file_name);
      temp.open();
    };
    request.on_body = [&](std::string_view piece) {
      received += static_cast<std::int64_t>(piece.size());
      // Stops a body longer than the record. received has already grown past size, so the check
      // before the commit cannot pass afterwards.
      if (received > size) return false;  // this piece is neither kept nor shown
      hash.update(piece);
      temp.write(piece);
      bar->update(static_cast<std::int64_t>(piece.size()));
      return true;
    };
    try {
      http::perform(request);
    } catch (const http::HttpError& e) {
      // A body cut short ends like a short body: the size check below reports it.
      if (e.kind() != http::HttpError::Kind::PartialBody) throw;
    }
  } catch (...) {
    // Kept for later, so that the progress line is ended before an error message can follow it.
    transfer_error = std::current_exception();
  }
  if (bar) bar->close();

  try {
    if (transfer_error) std::rethrow_exception(transfer_error);
    temp.close();
    // The size and the digest must both fit. A body cut short fails here with the "incomplete or
    // altered" message, not with the one about the connection.
    if (received != size || !files::constant_time_equal(hash.hex_digest(), expected))
      throw V17ModelError("The download of " + file_name + " was incomplete or altered. Run again.");
    temp.commit();
  } catch (const V17ModelError&) {
    throw;
  } catch (...) {
    // Covers network, disk and commit failures alike with one message that names the file but
    // leaves out the address.
    throw V17ModelError("Could not download " + file_name + ". Check the internet connection and run again.");
  }
  // The temporary file, if still there, is removed when temp goes out of scope.
}

bool v17_restore_shipped(const std::string& file_name, const ModelFileRecord& record) {
  const fs::path target = v17_model_path(file_name);
  const std::int64_t size = record_int(record, "size");
  const std::string expected = record_sha256(record);
  for (const auto& dir : shipped_model_dirs()) {
    fs::path copy = dir / file_name;
    std::error_code ec;
    // A shipped folder may be the model folder itself; its file already failed the check, and
    // copying it onto itself would gain nothing. When the target does not exist yet, the answer is
    // false and the copy is tried.
    if (fs::equivalent(copy, target, ec)) continue;
    try {
      if (!v17_model_matches(copy, record)) continue;
      fs::create_directories(target.parent_path());
      files::TempFile temp(target, files::part_suffix());
      std::int64_t copied = 0;
      // Hash what was actually copied: the shipped file could change under us.
      std::string digest = copy_hashed(copy, temp, copied);
      // Leaving this round drops the temporary file without a commit, and the next folder gets its
      // turn.
      if (copied != size || !files::constant_time_equal(digest, expected)) continue;
      temp.commit();
      return true;
    } catch (const std::exception&) {
      // A shipped copy is only a shortcut; the store remains the source.
    }
  }
  return false;
}

}  // namespace vantoria::provisioning
