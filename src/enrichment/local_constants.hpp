#pragma once

// Places, file names and outside addresses of the local vehicle-attribute engine. Folders sit
// under ~/.vantoria (not the data home). Each outside base address is a setting: an https://
// value of its environment variable, else the built-in default.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantoria::enrichment::local {

inline constexpr std::string_view kLlmFile = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view kMmprojFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
inline constexpr std::string_view kHfRepo = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
inline constexpr std::string_view kHfRev = "main";
inline constexpr std::array<std::string_view, 7> kFields{"make",  "model",        "color",       "type",
                                                         "plate", "plate_nation", "vehicle_side"};

// Settings (environment variable: meaning).
inline constexpr const char* kHubUrlVar = "VANTORIA_VLM_HUB_URL";            // the hub's default endpoint
inline constexpr const char* kHubMirrorVar = "VANTORIA_VLM_HUB_MIRROR_URL";  // public mirror of the hub
inline constexpr const char* kStoreUrlVar = "VANTORIA_VLM_STORE_URL";        // object store, before /data/vlm/
inline constexpr const char* kLlamaApiVar = "VANTORIA_LLAMA_API_URL";        // release service query base
inline constexpr const char* kLlamaSiteVar = "VANTORIA_LLAMA_RELEASES_URL";  // release download site base

struct Constants {
  // The folders under the home folder are empty when it is unknown; `checked` then throws
  // RuntimeError "Could not determine home directory.".
  static const std::filesystem::path& checked(const std::filesystem::path& folder);
  std::filesystem::path model_dir;   // _MODEL_DIR
  std::string dev_dir;               // _DEV_DIR (VANTORIA_VLM_DIR), empty: none
  std::filesystem::path bin_dir;     // _BIN_DIR
  std::filesystem::path bin_marker;  // _BIN_MARKER
  std::string hf_default_endpoint;   // used when HF_ENDPOINT is unset
  std::string hf_mirror;             // _HF_MIRROR
  std::string s3_base;               // _S3_BASE, ends in /data/vlm/
  std::string llama_api_base;        // scheme and host of the release query
  std::string llama_api_latest;      // _LLAMA_API_LATEST
  std::string llama_dl_base;         // _LLAMA_DL_BASE, no trailing "/"
};

// Computed once, at first use (the module's load), from the home folder and the environment.
std::shared_ptr<const Constants> constants();
// Computes them again from the current environment (tests that change HOME or a setting).
void reload_constants();

}  // namespace vantoria::enrichment::local
