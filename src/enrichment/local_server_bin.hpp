#pragma once

// The llama-server program: search, install from the project's prebuilt releases (archive
// verified against the SHA-256 the release service publishes, unpacked into a temporary folder
// that becomes the install folder only when it holds the program), version probe, removal, and
// a free local port for the child server.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/release_installer.hpp"

namespace vantoria::enrichment::local {

using ordered_json = nlohmann::ordered_json;

// A non-empty override unchanged; VANTORIA_LLAMA_SERVER naming an existing path; the marker
// file's path when it exists; llama-server on PATH; else the bare name "llama-server".
std::string find_server_bin(const std::optional<std::string>& override_path = std::nullopt);

// A TCP port free on 127.0.0.1 at the time of the call. Throws OSError.
int free_port();

// The release installer's platform names and archive search (common/release_installer.hpp).
using release::find_in_tree;
using release::os_arch;
using release::set_platform_for_tests;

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

// release::download_extract with this engine's User-Agent.
void download_extract(const std::string& url, const std::string& dest_dir, const std::string& sha256);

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
