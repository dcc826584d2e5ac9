/*
 * Finds a llama-server program to run, or installs a prebuilt one. find_server_bin looks through
 * the known places; download_server_bin first tries what that finds and otherwise works through a
 * list of build variants, installing and test-running each until one works. The path of the
 * working program goes into a marker file, which is how a later find_server_bin call discovers it.
 * A download needs a SHA-256 from the release record, so the record is fetched before the archive.
 */
#include "enrichment/local_server_bin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/download.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "common/release_installer.hpp"
#include "enrichment/local_constants.hpp"
#include "enrichment/local_models.hpp"

namespace vantoria::enrichment::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kUserAgent = "vantoria-anpr";
constexpr const char* kBareName = "llama-server";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Uses the error-code form, so a path that cannot be examined counts as absent instead of
// throwing.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string get_text(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.connect_timeout = seconds(30);
  request.read_timeout = seconds(30);
  // HTTP failures become OSError with a readable description, which download_server_bin can add to
  // its list of reasons.
  try {
    return http::perform(request).body;
  } catch (const http::HttpError& e) {
    throw OSError(download::describe_http_error(e));
  }
}

// Checks the tag here because callers read it as a string without checking again.
ordered_json get_release(const std::string& url) {
  ordered_json record = json::loads(get_text(url));
  if (!record.is_object()) throw TypeError("the release record is not an object");
  if (!record.contains("tag_name")) throw KeyError("tag_name");
  if (!record["tag_name"].is_string()) throw TypeError("the release tag is not text");
  return record;
}

// "sha256:<hex>" of the named asset in a release record, lower-cased; nullopt when none.
std::optional<std::string> published_digest(const ordered_json& release, const std::string& asset) {
  auto it = release.find("assets");
  if (it == release.end() || !it->is_array()) return std::nullopt;
  for (const auto& a : *it) {
    // An entry without a name yields null, which equals no asset name. The first entry with the
    // right name decides: if its digest is missing or malformed, the search ends with nullopt.
    if (!a.is_object() || a.value("name", ordered_json()) != asset) continue;
    auto d = a.find("digest");
    if (d == a.end() || !d->is_string()) return std::nullopt;
    std::string text = lower(d->get<std::string>());
    if (text.rfind("sha256:", 0) != 0) return std::nullopt;
    // Drops the seven characters of "sha256:". What remains must be 64 hexadecimal digits, the
    // length of a 32-byte hash.
    text = text.substr(7);
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// The text is written to a temporary file and put in place by commit while the marker is locked,
// so that concurrent installs do not mix their writes.
void write_marker(const fs::path& marker, const std::string& program) {
  auto lock = files::lock_target(marker);
  files::TempFile temp(marker, files::part_suffix());
  temp.open();
  temp.write(program);
  temp.commit();
}

}  // namespace

// Tag and variant become part of a folder name and a URL. Refusing "/" as well as the bare names
// "." and ".." keeps each of them to a single path component.
bool safe_word(const std::string& word) {
  if (word.empty() || word == "." || word == "..") return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Order matters: the caller's path, the environment variable, the marker, then PATH. The caller's
// path is returned unchecked, so a wrong one shows up only when it is started; the other places
// are passed over if their file is gone.
std::string find_server_bin(const std::optional<std::string>& override_path) {
  if (override_path && !override_path->empty()) return *override_path;
  if (const char* env = std::getenv("VANTORIA_LLAMA_SERVER"); env && *env && exists(env)) return env;
  try {
    const auto marker = constants()->bin_marker;
    if (fs::exists(marker)) {
      std::ifstream in(marker, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string path = pycompat::strip(text.str());
      if (!path.empty() && exists(path)) return path;
    }
  } catch (...) {
    // An unreadable marker is passed over.
  }
  if (auto found = process::which(kBareName)) return found->string();
  // The bare name doubles as the sign that nothing was found; download_server_bin compares against
  // it.
  return kBareName;
}

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket is closed before returning so that the server can bind the port itself; nothing holds it
// in the meantime.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    throw OSError(std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err));
  }
  ::close(fd);
  // The address holds the port in network byte order; without the conversion the number would be
  // wrong on little-endian machines.
  return ntohs(addr.sin_port);
}

void download_extract(const std::string& url, const std::string& dest_dir, const std::string& sha256) {
  release::download_extract(url, dest_dir, sha256, std::string(kUserAgent));
}

// Tests just whether the tool is on PATH, without running it.
bool gpu_present() { return process::which("nvidia-smi").has_value(); }

// Returns the archive name with a hint, or no name with the reason. Tag "b1" on Linux with "x64"
// and "vulkan" gives "llama-b1-bin-ubuntu-vulkan-x64.tar.gz"; with "cpu" the "vulkan-" part is
// absent. On macOS the variant has no effect, and on Windows every variant except "cuda" gives the
// CPU archive.
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& s,
                                                               const std::string& arch, const std::string& variant) {
  if (s == "linux") {
    if (variant == "cuda")
      return {std::nullopt, "no prebuilt CUDA build for Linux \xE2\x80\x94 build llama.cpp from source for CUDA speed"};
    const std::string prefix = variant == "vulkan" ? "vulkan-" : "";
    return {"llama-" + tag + "-bin-ubuntu-" + prefix + arch + ".tar.gz", ""};
  }
  if (s == "darwin") return {"llama-" + tag + "-bin-macos-" + arch + ".tar.gz", ""};
  if (s == "windows") {
    if (variant == "cuda")
      return {"llama-" + tag + "-bin-win-cuda-13.3-" + arch + ".zip",
              "may also need cudart-llama-bin-win-cuda-*.zip on PATH"};
    return {"llama-" + tag + "-bin-win-cpu-" + arch + ".zip", ""};
  }
  return {std::nullopt, "unsupported platform " + s + "/" + arch};
}

// The variants to try, in order. "auto" on Linux with a GPU gives vulkan, then cpu. The fallback
// also applies when vulkan is asked for by name there, whereas "cuda" on Linux stands alone and
// ends with the reason from llama_asset.
std::vector<std::string> candidate_variants(const std::string& system, const std::string& variant, bool gpu) {
  std::string v = variant;
  if (v == "auto") {
    if (system == "linux") {
      v = gpu ? "vulkan" : "cpu";
    } else if (system == "windows") {
      v = gpu ? "cuda" : "cpu";
    } else {
      v = "metal";
    }
  }
  std::vector<std::string> out{v};
  if ((system == "linux" && v == "vulkan") || (system == "windows" && v == "cuda")) out.push_back("cpu");
  return out;
}

ordered_json latest_llama_release() { return get_release(constants()->llama_api_latest); }

std::string resolve_latest_llama_tag() { return latest_llama_release()["tag_name"].get<std::string>(); }

// Starting the program shows whether its shared libraries load, which its mere existence does not.
// A non-zero exit still passes if the output mentions "version"; a time-out or an exception counts
// as not running.
bool server_bin_runs(const std::string& path) {
  try {
    auto r = process::run_capture({path, "--version"}, seconds(30));
    if (r.timed_out) return false;
    if (r.code && *r.code == 0) return true;
    return lower(r.out + r.err).find("version") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Unless forced, a program that already runs is returned without any download. Otherwise each
// candidate is tried in turn, and a failure adds its reason to details instead of ending the call.
// The error with the joined reasons is thrown only after the last candidate.
ordered_json download_server_bin(const std::string& variant, const std::optional<std::string>& tag_arg, bool force) {
  const auto [system, arch] = os_arch();
  if (!force) {
    const std::string found = find_server_bin(std::nullopt);
    if (found != kBareName && exists(found) && server_bin_runs(found)) {
      ordered_json out = ordered_json::object();
      out["path"] = found;
      out["variant"] = "existing";
      out["tag"] = nullptr;
      out["note"] = "already available";
      return out;
    }
  }
  const auto candidates = candidate_variants(system, variant, gpu_present());
  // Stays empty when the caller names a tag. The record is then fetched at the first candidate
  // that needs a download and reused by the next, so a variant already installed under that tag
  // needs no network access.
  std::optional<ordered_json> release;
  std::string tag;
  if (tag_arg && !tag_arg->empty()) {
    tag = *tag_arg;
  } else {
    release = latest_llama_release();
    tag = (*release)["tag_name"].get<std::string>();
  }
  const auto c = constants();
  std::error_code mkdir_error;
  fs::create_directories(Constants::checked(c->bin_dir), mkdir_error);
  if (mkdir_error)
    throw OSError("[Errno " + std::to_string(mkdir_error.value()) + "] " + mkdir_error.message() + ": '" +
                  c->bin_dir.string() + "'");

  std::vector<std::string> details;
  for (const auto& v : candidates) {
    // Must come before the tag and variant are built into the archive name and the install path
    // below.
    if (!safe_word(tag) || !safe_word(v)) {
      details.push_back(v + ": refused release tag or variant (only letters, digits, '.', '_' and '-' are allowed)");
      continue;
    }
    const auto [asset, note] = llama_asset(tag, system, arch, v);
    if (!asset) {
      details.push_back(v + ": " + note);
      continue;
    }
    const fs::path install = c->bin_dir / ("llama-" + tag + "-" + v);
    // One attempt per candidate: an exception here is recorded, and the loop goes on, for instance
    // from vulkan to cpu.
    try {
      std::optional<std::string> program;
      std::error_code ec;
      // An existing folder for this tag and variant is used as it is; force replaces it.
      if (force || !fs::is_directory(install, ec)) {
        if (!release) release = get_release(c->llama_api_base + "/repos/ggml-org/llama.cpp/releases/tags/" + tag);
        const auto digest = published_digest(*release, *asset);
        // Without a published digest the archive could not be verified, so this candidate is given
        // up before anything is downloaded.
        if (!digest) throw RuntimeError("no SHA-256 published for " + *asset + "; refusing to install it");
        release::Installer installer(install, std::string(kUserAgent));
        const fs::path& staged_dir =
            installer.stage({tag, *asset, c->llama_dl_base + "/" + tag + "/" + *asset, *digest}, seconds(600));
        // Searched before commit, so an archive without the program is not put in place as the
        // installation.
        const auto staged = find_in_tree(staged_dir.string(), kBareName);
        if (!staged) {
          details.push_back(v + ": llama-server not in archive");
          continue;
        }
        // The program was found under the staging folder but will live under install. Keeping the
        // relative part carries it over: build/bin/llama-server in staging becomes
        // install/build/bin/llama-server.
        const fs::path relative = fs::path(*staged).lexically_relative(staged_dir);
        installer.commit();
        installer.discard_previous();
        program = (install / relative).string();
      } else {
        program = find_in_tree(install.string(), kBareName);
        if (!program) {
          details.push_back(v + ": llama-server not in archive");
          continue;
        }
      }
      // Makes the program executable. An error is ignored here because the test run that follows
      // decides.
      if (system != "windows") {
        std::error_code chmod_error;
        fs::permissions(*program, fs::perms(0755), fs::perm_options::replace, chmod_error);
      }
      if (!server_bin_runs(*program)) {
        details.push_back(v + ": binary failed to run (missing runtime libs?)");
        continue;
      }
      // Written only after the program has run, so a build that fails to start is not recorded for
      // later lookups.
      write_marker(c->bin_marker, *program);
      ordered_json out = ordered_json::object();
      out["path"] = *program;
      out["variant"] = v;
      out["tag"] = tag;
      out["note"] = note;
      return out;
    } catch (const std::exception& e) {
      details.push_back(v + ": " + e.what());
    }
  }
  // Joins the reasons with "; " between them, giving one line that tells why each variant failed.
  std::string joined;
  for (std::size_t i = 0; i < details.size(); ++i) joined += (i ? "; " : "") + details[i];
  throw RuntimeError("could not obtain llama-server (" + system + "/" + arch +
                     "); build from source and set VANTORIA_LLAMA_SERVER. Details: " + joined);
}

ordered_json remove_server_bin() {
  const auto c = constants();
  // Deletes the whole program folder, and with it the builds of every tag and variant installed
  // there.
  return remove_and_report(Constants::checked(c->bin_dir));
}

}  // namespace vantoria::enrichment::local
