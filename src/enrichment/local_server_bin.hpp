#pragma once

// The llama-server program: search, install from the project's prebuilt releases (archive
// verified against the SHA-256 the release service publishes, unpacked into a temporary folder
// that becomes the install folder only when it holds the program), version probe, removal, and
// a free local port for the child server.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantoria::enrichment::local {

using ordered_json = nlohmann::ordered_json;

// A non-empty override unchanged; VANTORIA_LLAMA_SERVER naming an existing path; the marker
// file's path when it exists; llama-server on PATH; else the bare name "llama-server".
std::string find_server_bin(const std::optional<std::string>& override_path = std::nullopt);

// A TCP port free on 127.0.0.1 at the time of the call. Throws OSError.
int free_port();

// (system, arch): "linux", "x64"/"arm64"/other lower-cased.
std::pair<std::string, std::string> os_arch();
// Tests on other platforms' branches: nullopt restores the machine's own answer.
void set_platform_for_tests(std::optional<std::pair<std::string, std::string>> platform);

// nvidia-smi is on PATH (never run).
bool gpu_present();

// (asset file name or nullopt, note) for a release tag, system, arch and variant.
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& system,
                                                               const std::string& arch, const std::string& variant);

// The variants tried for a requested word on a system (auto chooses by platform and GPU).
std::vector<std::string> candidate_variants(const std::string& system, const std::string& variant, bool gpu);

// The latest release record and its tag. Network and format errors reach the caller.
ordered_json latest_llama_release();
std::string resolve_latest_llama_tag();

// Downloads url into dest_dir (created), checks its SHA-256 against `sha256`, unpacks a
// .tar.gz/.tgz or .zip archive there under the safe-unpacking rules, then deletes the archive.
void download_extract(const std::string& url, const std::string& dest_dir, const std::string& sha256);

// Depth-first, top-down search for a file named `name` (else name + ".exe").
std::optional<std::string> find_in_tree(const std::string& root, const std::string& name);

// The program answers `--version` within 30 s with status 0 or the word "version" (any case).
bool server_bin_runs(const std::string& path);

// {"path", "variant", "tag", "note"}; throws RuntimeError when no candidate works.
ordered_json download_server_bin(const std::string& variant = "auto",
                                 const std::optional<std::string>& tag = std::nullopt, bool force = false);

// {"removed", "freed_bytes", "dir"} for the program folder.
ordered_json remove_server_bin();

// A tag or variant word may become part of a path or address only when it matches [A-Za-z0-9._-]+
// and is not "." or "..".
bool safe_word(const std::string& word);

}  // namespace vantoria::enrichment::local
