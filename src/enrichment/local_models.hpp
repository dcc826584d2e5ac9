#pragma once

// The local engine's two model files: found in the model folder or the developer folder, or
// downloaded from the model hub (its configured endpoint, its mirror, a caller's endpoint) and
// the object store. Every download goes to a temporary file that replaces the target only when
// complete; a .gguf file must begin with the GGUF magic. Also the removal of the model folder
// and the folder-size and removal helpers shared with the program provisioning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantoria::enrichment::local {

using ordered_json = nlohmann::ordered_json;

// Lower-case hexadecimal SHA-256 of the file (read in 1 MiB pieces).
std::string sha256_of(const std::filesystem::path& path);

// The file exists and is not empty; with a digest (not empty) its SHA-256 must equal it exactly.
bool file_ok(const std::filesystem::path& path, const std::optional<std::string>& digest);

// One file of the hub repository at its revision, through `endpoint` (nullopt or empty: HF_ENDPOINT
// when set, else the hub's default), stored at dest. False on any failure.
bool dl_hf(const std::string& name, const std::filesystem::path& dest, const std::optional<std::string>& endpoint);

// The object store's copy (_S3_BASE + name) stored at dest; true when dest then holds bytes.
bool dl_s3(const std::string& name, const std::filesystem::path& dest);

// The path of a usable copy: model folder, developer folder, then (downloads allowed) the hub as
// configured, the mirror, the caller's endpoint and the object store. Throws NotFoundError
// "<name> not found and downloads disabled" or RuntimeError "could not obtain <name>; place it in <dir>".
std::string resolve_file(const std::string& name, const std::optional<std::string>& digest,
                         const std::optional<std::string>& endpoint, bool allow_download);

// {"llm", "mmproj", "dir", "llm_file", "mmproj_file"}.
ordered_json ensure_models(const std::optional<std::string>& hf_endpoint = std::nullopt, bool allow_download = true);

// {"removed": [] or [model folder], "freed_bytes", "dir"}; never throws for file-system errors.
ordered_json remove_models();

// Bytes of all files below path (links to folders inside not followed); 0 for a missing path or
// a file; never throws.
std::int64_t dir_size(const std::filesystem::path& path);

// Deletes a link or file (true), or a folder with its tree, entry errors ignored (true);
// false when nothing is there or on an operating-system error.
bool rm_path(const std::filesystem::path& path);

// Removes a folder of the engine's and says what went: {"removed": [] or [dir], "freed_bytes", "dir"}.
ordered_json remove_and_report(const std::filesystem::path& dir);

// Test seams: the network time-out of the downloads (60 s by default).
void set_download_timeout_for_tests(std::optional<int> seconds);

}  // namespace vantoria::enrichment::local
