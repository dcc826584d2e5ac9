/*
 * Fetches a release description, unpacks the archive it names beside the install directory and
 * swaps it in by renaming. query produces the Asset that Installer::stage downloads and unpacks;
 * commit then moves the old tree to a ".previous" sibling and the new one into place, after which
 * rollback can undo the swap or discard_previous can drop the old tree. staging_, had_previous_
 * and committed_ record how far this has got. Platform naming, a file search and a direct download
 * into a directory stand beside this sequence.
 */
#include "common/release_installer.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/archive.hpp"
#include "common/download.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"

namespace vantoria::release {

namespace fs = std::filesystem;

namespace {

// Accepted names become a URL segment or part of a file name, so "/" must not occur, nor may the
// name be "." or "..".
bool safe_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
bool is_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Errors are dropped because this runs in the destructor and in catch blocks, where a second
// failure must not replace the first.
void remove_all_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::mutex g_platform_mutex;
// When set, os_arch uses this pair in place of uname; g_platform_mutex guards it.
std::optional<std::pair<std::string, std::string>> g_platform;

}  // namespace

Asset query(const std::string& base, const std::string& channel, std::chrono::seconds timeout) {
  if (!safe_name(channel)) throw ValueError("unsafe release channel name");
  std::string root = base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string folder = root + "/" + channel + "/";
  http::Request request;
  request.url = folder + "latest.json";
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  std::string body;
  try {
    body = http::perform(request).body;
  } catch (const http::HttpError& e) {
    throw OSError(download::describe_http_error(e));
  }
  const auto answer = json::loads(body);
  if (!answer.is_object()) throw ValueError("the release service's answer is not a JSON object");
  // A missing key and a value that is not a string both give "", which the checks below refuse for
  // the archive and the digest. The version is not checked and may stay empty.
  const auto text = [&](const char* key) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Asset asset{text("version"), text("archive"), "", lower(text("sha256"))};
  if (!safe_name(asset.name)) throw ValueError("the release names no usable archive");
  if (!is_hex64(asset.sha256)) throw ValueError("the release service publishes no SHA-256 for " + asset.name);
  // The address is built from the queried folder, so the archive comes from beside latest.json.
  asset.url = folder + asset.name;
  return asset;
}

Installer::Installer(fs::path target, std::optional<std::string> user_agent)
    : target_(std::move(target)), previous_(target_.string() + ".previous"), user_agent_(std::move(user_agent)) {}

Installer::~Installer() {
  // After a commit the staged tree has become the target, so there is nothing left to remove at
  // the old path.
  if (!committed_ && !staging_.empty()) remove_all_quietly(staging_);
}

const fs::path& Installer::stage(const Asset& asset, std::chrono::seconds timeout) {
  if (!safe_name(asset.name)) throw ValueError("unsafe archive name");
  fs::create_directories(target_.parent_path());
  // Staging again discards the earlier tree. The process id in the new name keeps concurrent
  // processes apart, and the second removal clears what an earlier process with the same id left
  // behind.
  if (!staging_.empty()) remove_all_quietly(staging_);
  staging_ = target_.string() + ".new-" + std::to_string(::getpid());
  remove_all_quietly(staging_);
  fs::create_directory(staging_);
  // The archive lies beside the staging directory, not in it, so it never becomes part of the
  // installed tree.
  const fs::path archive_file = target_.string() + "." + asset.name;
  download::DownloadOptions options;
  options.timeout = timeout;
  options.sha256 = lower(asset.sha256);
  options.user_agent = user_agent_;
  try {
    download::download_file(asset.url, archive_file, options);
    if (ends_with(asset.name, ".zip"))
      archives::unpack_zip(archive_file.string(), staging_.string());
    else if (ends_with(asset.name, ".tar.gz") || ends_with(asset.name, ".tgz"))
      archives::unpack_tar(archive_file.string(), staging_.string());
    else
      throw ValueError("unsupported archive type: " + asset.name);
  } catch (...) {
    std::error_code ec;
    fs::remove(archive_file, ec);
    remove_all_quietly(staging_);
    // With the path cleared, a later commit reports that nothing is staged.
    staging_.clear();
    throw;
  }
  std::error_code ec;
  fs::remove(archive_file, ec);
  return staging_;
}

void Installer::commit() {
  if (staging_.empty()) throw RuntimeError("nothing staged");
  std::error_code ec;
  had_previous_ = fs::exists(target_, ec);
  if (had_previous_) {
    // Only one older tree is kept. It has to go first, since a rename cannot replace a directory
    // that is not empty.
    remove_all_quietly(previous_);
    fs::rename(target_, previous_);
  }
  try {
    fs::rename(staging_, target_);
  } catch (const std::exception&) {
    // Puts the old tree back. Using ec keeps a failure here from hiding the exception being
    // rethrown.
    if (had_previous_) fs::rename(previous_, target_, ec);
    throw;
  }
  committed_ = true;
}

void Installer::rollback() {
  if (!committed_) return;
  if (had_previous_) {
    // The new tree is moved aside, not deleted, so it can return to its place if restoring the
    // previous one fails.
    const fs::path failed = target_.string() + ".failed-" + std::to_string(::getpid());
    fs::rename(target_, failed);
    try {
      fs::rename(previous_, target_);
    } catch (const std::exception&) {
      std::error_code ec;
      fs::rename(failed, target_, ec);
      throw;
    }
    remove_all_quietly(failed);
  } else {
    fs::remove_all(target_);
  }
  committed_ = false;
  // The committed tree is gone, so the Installer is back to having nothing staged; stage must run
  // again before another commit.
  staging_.clear();
}

// A rollback after this cannot restore the old tree: renaming previous_ fails, the new tree is put
// back and the exception passes on.
void Installer::discard_previous() noexcept { remove_all_quietly(previous_); }

void set_platform_for_tests(std::optional<std::pair<std::string, std::string>> platform) {
  std::lock_guard<std::mutex> lock(g_platform_mutex);
  g_platform = std::move(platform);
}

std::pair<std::string, std::string> os_arch() {
  std::string system, machine;
  {
    std::lock_guard<std::mutex> lock(g_platform_mutex);
    if (g_platform) std::tie(system, machine) = *g_platform;
  }
  // An override with an empty system name also ends up here and takes both values from uname.
  if (system.empty()) {
    utsname u{};
    ::uname(&u);
    system = u.sysname;
    machine = u.machine;
  }
  system = lower(system);
  machine = lower(machine);
  // Brings the usual spellings together: x86_64 and amd64 give "x64", aarch64 gives "arm64". Other
  // machine names pass through in lower case.
  if (machine == "x86_64" || machine == "amd64") machine = "x64";
  if (machine == "aarch64" || machine == "arm64") machine = "arm64";
  return {system, machine};
}

// Searches depth first, trying a directory's own files before its subdirectories and the plain
// name before the ".exe" one. An unreadable directory counts as holding nothing.
std::optional<std::string> find_in_tree(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> files, subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      struct stat lst;
      // Links to directories are not followed, which keeps a link to a parent from causing endless
      // recursion. Links to files do count as files.
      if (::lstat(p.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) subdirs.push_back(n);
    } else {
      files.push_back(n);
    }
  }
  ::closedir(d);
  for (const std::string& want : {name, name + ".exe"})
    if (std::find(files.begin(), files.end(), want) != files.end()) return dir + "/" + want;
  for (auto& s : subdirs)
    if (auto found = find_in_tree(dir + "/" + s, name)) return found;
  return std::nullopt;
}

void download_extract(const std::string& url, const std::string& dest_dir, const std::string& sha256,
                      std::optional<std::string> user_agent) {
  fs::create_directories(dest_dir);
  const auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // Cuts the query and fragment, so an address ending in "tool.zip?v=2" gives "tool.zip" and the
  // suffix tests below can match.
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  if (name.empty() || name == "." || name == "..") throw ValueError("the download address names no file");
  // Unlike Installer, this downloads and unpacks straight into dest_dir, with no staging and
  // nothing to roll back.
  const fs::path archive = fs::path(dest_dir) / name;
  download::DownloadOptions options;
  options.timeout = std::chrono::seconds(600);
  options.user_agent = std::move(user_agent);
  options.sha256 = lower(sha256);
  download::download_file(url, archive, options);
  if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) {
    archives::unpack_tar(archive.string(), dest_dir);
  } else if (ends_with(name, ".zip")) {
    archives::unpack_zip(archive.string(), dest_dir);
  }
  std::error_code ec;
  fs::remove(archive, ec);
}

}  // namespace vantoria::release
