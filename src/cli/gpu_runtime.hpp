#pragma once

// The inference runtime's builds (libonnxruntime.so.1 variants) as gpu-info and gpu-setup see
// them, with every probe of the machine behind a seam that tests replace.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantoria::cli {

struct ProbeOutput {
  int code = 0;
  std::string out;
  std::string err;
};

struct GpuPlatform {
  // (operating-system name as Python's platform.system() gives it, processor name).
  std::function<std::pair<std::string, std::string>()> system_machine;
  // The runtime of this process: its version (throws when it cannot be loaded), its providers,
  // and the file it was loaded from.
  std::function<std::string()> ort_version;
  std::function<std::vector<std::string>()> providers;
  std::function<std::string()> library_in_use;
  // TensorRT's own version ("10.3.0"), nullopt when it cannot be loaded.
  std::function<std::optional<std::string>()> tensorrt_version;
  // cudaRuntimeGetVersion of libcudart.so (12040), nullopt on any failure.
  std::function<std::optional<int>()> cudart_version;
  // nvidia-smi is on PATH.
  std::function<bool()> gpu_present;
  // A child vt-anpr that loads the library and prints ORT_VERSION: and PROVIDERS_JSON: lines.
  std::function<ProbeOutput(const std::filesystem::path& library)> probe_library;
  // The release service's base address (VANTORIA_ANPR_ORT_RELEASES_URL, else the built-in one).
  std::function<std::string()> releases_url;
};

GpuPlatform default_gpu_platform();
// Tests: nullopt restores the machine's own probes.
void set_gpu_platform_for_tests(std::optional<GpuPlatform> platform);
const GpuPlatform& gpu_platform();

// " (CUDA 12.4)" for 12040, empty for nullopt.
std::string cuda_version_text(std::optional<int> version);

// (supported, message) for a target word on this platform.
std::pair<bool, std::string> gpu_target_supported(const std::string& target);

// The build a target word asks for: "onnxruntime", "onnxruntime-gpu" or "onnxruntime-directml".
std::string build_for_target(const std::string& target);

// The build recorded in the runtime folder: (name, version), nullopt when no library is there. A
// folder without a record holds the set-up script's CPU build; its version then comes from a
// child probe, or is empty without probe.
std::optional<std::pair<std::string, std::string>> installed_build(const std::filesystem::path& library,
                                                                   bool probe = true);

// Prints the closing report of a set-up for the library now in place.
void verify_provider(const std::string& target, const std::filesystem::path& library);

// runtime-probe: loads the library named by `library` and prints its version and providers.
int runtime_probe(const std::string& library);

}  // namespace vantoria::cli
