/*
 * Obtains the two model files and clears them away again. ensure_models calls resolve_file once
 * per file; that tries the model folder, then the developer folder, then up to four download
 * sources in turn, and file_ok judges each candidate before its path is returned. The download
 * helpers report failure as false rather than by throwing, which is what lets resolve_file move on
 * to the next source. Removal goes through remove_and_report, which measures a folder with
 * dir_size and then deletes it with rm_path. The one piece of shared state is the download
 * time-out.
 */
#include "enrichment/local_models.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/download.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "enrichment/local_constants.hpp"

namespace vantoria::enrichment::local {
namespace {

namespace fs = std::filesystem;

// Atomic because a test may set it while another thread downloads; each download reads it once, at
// its start.
std::atomic<int> g_timeout_seconds{60};

// The size test comes first: without it the subtraction would wrap around for a text shorter than
// the suffix.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Turns every standard exception into false, so a dead source does not end the search in
// resolve_file. The GGUF check depends on the name of dest, not on the URL.
bool download_model(const std::string& url, const fs::path& dest) {
  try {
    download::DownloadOptions options;
    options.timeout = std::chrono::seconds(g_timeout_seconds.load());
    options.gguf_magic = ends_with(dest.filename().string(), ".gguf");
    download::download_file(url, dest, options);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Sums file sizes depth first. A folder that cannot be opened counts as 0, and an entry that
// cannot be examined is skipped, so the total may be low but the walk goes on.
std::int64_t walk_size(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    struct stat lst, st;
    // lstat describes the link itself, so recursion enters real folders only and a link back to a
    // parent cannot cause an endless walk. A link to a file adds the size of its target.
    if (::lstat(p.c_str(), &lst) != 0) continue;
    if (S_ISDIR(lst.st_mode)) {
      total += walk_size(p);
      continue;
    }
    if (::stat(p.c_str(), &st) != 0) continue;  // a broken link
    if (S_ISDIR(st.st_mode)) continue;          // a link to a folder is not followed
    total += st.st_size;
  }
  ::closedir(d);
  return total;
}

// Empties the folder before rmdir, which refuses a folder that still has entries. If one entry
// cannot be deleted, its parent folders therefore stay as well, without an error.
void remove_tree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = dir + "/" + name;
      struct stat st;
      // With lstat a link to a folder is unlinked like a file; stat would send the recursion into
      // the target and delete files outside the tree.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        remove_tree(p);
      } else {
        ::unlink(p.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

void set_download_timeout_for_tests(std::optional<int> seconds) { g_timeout_seconds = seconds.value_or(60); }

std::string sha256_of(const fs::path& path) { return files::sha256_file(path); }

// An empty file is refused even without a digest. The digest comparison is case-sensitive and
// sha256_of yields lower case, so an upper-case digest does not match.
bool file_ok(const fs::path& path, const std::optional<std::string>& digest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  if (!digest || digest->empty()) return true;
  return sha256_of(path) == *digest;
}

bool dl_hf(const std::string& name, const fs::path& dest, const std::optional<std::string>& endpoint) {
  std::string base;
  if (endpoint && !endpoint->empty()) {
    base = *endpoint;
  } else {
    // An empty HF_ENDPOINT counts as unset.
    const char* configured = std::getenv("HF_ENDPOINT");
    base = configured && *configured ? configured : constants()->hf_default_endpoint;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so "host" and "host//" give the same URL.
  const std::string url = base + "/" + std::string(kHfRepo) + "/resolve/" + std::string(kHfRev) + "/" + name;
  return download_model(url, dest) && fs::exists(dest);
}

bool dl_s3(const std::string& name, const fs::path& dest) {
  // Base and name are joined without a separator, so s3_base has to end with its own slash.
  if (!download_model(constants()->s3_base + name, dest)) return false;
  struct stat st;
  return ::stat(dest.c_str(), &st) == 0 && st.st_size > 0;
}

std::string resolve_file(const std::string& name, const std::optional<std::string>& digest,
                         const std::optional<std::string>& endpoint, bool allow_download) {
  const auto c = constants();
  const fs::path p = Constants::checked(c->model_dir) / name;
  if (file_ok(p, digest)) return p.string();
  // An empty dev_dir must be skipped: joined with the name it would give a relative path, looked
  // up in the working directory.
  if (!c->dev_dir.empty()) {
    const fs::path d = fs::path(c->dev_dir) / name;
    std::error_code ec;
    if (fs::exists(d, ec) && file_ok(d, digest)) return d.string();
  }
  if (!allow_download) throw NotFoundError(name + " not found and downloads disabled");
  // Reached only when downloading is allowed, so a pure lookup creates no folder.
  files::make_directories(c->model_dir);
  // Each source writes to the same path p, and its file counts only if file_ok accepts it; a copy
  // with the wrong digest leads on to the next source.
  if (dl_hf(name, p, std::nullopt) && file_ok(p, digest)) return p.string();
  if (dl_hf(name, p, c->hf_mirror) && file_ok(p, digest)) return p.string();
  if (endpoint && !endpoint->empty() && dl_hf(name, p, endpoint) && file_ok(p, digest)) return p.string();
  if (dl_s3(name, p) && file_ok(p, digest)) return p.string();
  throw RuntimeError("could not obtain " + name + "; place it in " + c->model_dir.string());
}

ordered_json ensure_models(const std::optional<std::string>& hf_endpoint, bool allow_download) {
  const auto c = constants();
  // No digest is passed, so a non-empty file of the right name is accepted. If this call throws,
  // the second file is not looked for.
  std::string llm = resolve_file(std::string(kLlmFile), std::nullopt, hf_endpoint, allow_download);
  std::string mmproj = resolve_file(std::string(kMmprojFile), std::nullopt, hf_endpoint, allow_download);
  ordered_json out = ordered_json::object();
  out["llm"] = llm;
  out["mmproj"] = mmproj;
  out["dir"] = c->model_dir.string();
  out["llm_file"] = std::string(kLlmFile);
  out["mmproj_file"] = std::string(kMmprojFile);
  return out;
}

ordered_json remove_and_report(const fs::path& dir) {
  ordered_json out = ordered_json::object();
  out["removed"] = ordered_json::array();
  // Measured before the deletion, since afterwards there would be nothing left to count.
  const auto freed = dir_size(dir);
  if (rm_path(dir)) out["removed"].push_back(dir.string());
  out["freed_bytes"] = freed;
  out["dir"] = dir.string();
  return out;
}

ordered_json remove_models() {
  const auto c = constants();
  return remove_and_report(Constants::checked(c->model_dir));
}

std::int64_t dir_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return walk_size(path.string());
}

bool rm_path(const fs::path& path) {
  struct stat st;
  // lstat again: a link to a folder loses just the link, and the folder behind it is kept.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
  if (S_ISDIR(st.st_mode)) {
    remove_tree(path.string());
    return true;
  }
  return false;
}

}  // namespace vantoria::enrichment::local
