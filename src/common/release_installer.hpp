#pragma once

// The one release installer: asks a release service for a channel's current archive, downloads it
// beside the install folder, verifies the SHA-256 the service publishes, unpacks it safely into a
// staging folder, then swaps it into place keeping the previous folder aside for a rollback.
//
// The service answers GET <base>/<channel>/latest.json with
//   {"version": "1.30.0", "archive": "<file name>", "sha256": "<64 hex digits>"}
// and serves the archive (.tar.gz, .tgz or .zip) at <base>/<channel>/<archive>.
//
//   release::Installer installer(folder);
//   installer.stage(release::query(base, "cuda"));   // nothing at `folder` changes yet
//   installer.commit();                               // folder <- staged, old one kept aside
//   if (!works(folder)) installer.rollback();        // old one back in place
//
// Release services that publish their own records (a program's release page) give stage() the
// Asset directly; os_arch() and find_in_tree() name and find what an archive holds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vantoria::release {

struct Asset {
  std::string version;
  std::string name;  // archive file name
  std::string url;
  std::string sha256;  // lower-case hex
};

// Throws OSError for transfer failures and ValueError for an answer that is not such an object,
// names an unsafe archive (not [A-Za-z0-9._-]+) or publishes no SHA-256. Only https:// bases.
Asset query(const std::string& base, const std::string& channel,
            std::chrono::seconds timeout = std::chrono::seconds(60));

class Installer {
 public:
  // user_agent: the User-Agent header of the download (none: no header of our own).
  explicit Installer(std::filesystem::path target, std::optional<std::string> user_agent = std::nullopt);
  ~Installer();  // removes a staging folder that was not committed (errors ignored)
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Downloads, verifies and unpacks into a staging folder beside the target; returns it. Throws
  // (OSError, ValueError for a digest mismatch or a refused archive member); the target is untouched.
  const std::filesystem::path& stage(const Asset& asset, std::chrono::seconds timeout = std::chrono::seconds(600));
  // Renames the target (when present) to previous(), replacing an older one, then the staging
  // folder to the target. Throws OSError; a failure of the second rename puts the target back.
  void commit();
  // After commit: the installed folder is removed and the previous one renamed back. Throws OSError.
  void rollback();
  // Deletes the folder kept aside (errors ignored).
  void discard_previous() noexcept;

  const std::filesystem::path& target() const noexcept { return target_; }
  // target + ".previous"
  const std::filesystem::path& previous() const noexcept { return previous_; }
  bool had_previous() const noexcept { return had_previous_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path previous_;
  std::filesystem::path staging_;
  std::optional<std::string> user_agent_;
  bool committed_ = false;
  bool had_previous_ = false;
};

// (system, arch) of this machine as release names spell them: "linux", "x64"/"arm64"/other
// lower-cased.
std::pair<std::string, std::string> os_arch();
// Tests on other platforms' branches: nullopt restores the machine's own answer.
void set_platform_for_tests(std::optional<std::pair<std::string, std::string>> platform);

// Depth-first, top-down search of an unpacked release for a file named `name` (else name + ".exe");
// symbolic links to folders are not followed.
std::optional<std::string> find_in_tree(const std::string& root, const std::string& name);

// Downloads url into dest_dir (created), checks its SHA-256 against `sha256`, unpacks a
// .tar.gz/.tgz or .zip archive there under the safe-unpacking rules, then deletes the archive.
void download_extract(const std::string& url, const std::string& dest_dir, const std::string& sha256,
                      std::optional<std::string> user_agent = std::nullopt);

}  // namespace vantoria::release
