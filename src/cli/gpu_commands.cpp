// gpu-info and gpu-setup: what the inference runtime in use offers, and switching its build.

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <opencv2/core/version.hpp>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/gpu_runtime.hpp"
#include "cli/tree.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/pycompat.hpp"
#include "common/release_installer.hpp"
#include "daemon/daemon.hpp"
#include "enrichment/local_server_bin.hpp"
#include "recognition/detector.hpp"
#include "recognition/onnx_runtime.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;
namespace ort = recognition::ort;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kReleasesVar = "VANTORIA_ANPR_ORT_RELEASES_URL";
constexpr const char* kDefaultReleases = "https://releases.vantoria-anpr.net/onnxruntime";
// Written beside the library by cmd_gpu_setup and read back by installed_build. It is how a later
// run knows which build is in the folder.
constexpr const char* kBuildRecord = "build.json";

// Loads the CUDA runtime by name at run time, so the program starts on machines without it. A
// missing library, a missing symbol or a non-zero return all give nullopt. The number has the form
// cuda_version_text decodes.
std::optional<int> query_cudart() {
  void* lib = dlopen("libcudart.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  std::optional<int> out;
  using Fn = int (*)(int*);
  if (auto fn = reinterpret_cast<Fn>(dlsym(lib, "cudaRuntimeGetVersion"))) {
    int v = 0;
    if (fn(&v) == 0) out = v;
  }
  dlclose(lib);
  return out;
}

// getInferLibVersion: major * 1000 + minor * 100 + patch before TensorRT 10, major * 10000 +
// minor * 100 + patch from 10 on.
std::optional<std::string> query_tensorrt() {
  void* lib = nullptr;
  // The unversioned name is tried first, then the two versioned ones; the first that loads is
  // used.
  for (const char* name : {"libnvinfer.so", "libnvinfer.so.10", "libnvinfer.so.8"})
    if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
  if (lib == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "getInferLibVersion"))) {
    const int v = fn();
    // 8601 is below 100000, so it splits into 8 and 601 and reads "8.6.1"; 100001 splits into 10
    // and 1 and reads "10.0.1".
    const int major = v >= 100000 ? v / 10000 : v / 1000;
    const int rest = v >= 100000 ? v % 10000 : v % 1000;
    out = std::to_string(major) + "." + std::to_string(rest / 100) + "." + std::to_string(rest % 100);
  }
  dlclose(lib);
  return out;
}

// The probe child must be vt-anpr itself: a test program or the Python interpreter handed
// "runtime-probe" would run something else, and a test program would run its own tests again,
// each spawning another probe.
std::string probe_program() { return daemon::program_path().string(); }

// Guards g_test_platform, which set_gpu_platform_for_tests writes and gpu_platform reads.
std::mutex g_platform_mutex;
std::optional<GpuPlatform> g_test_platform;

std::string trim(const std::string& s) { return pycompat::strip(s); }

// Trims first, so a trailing line break does not make the last line empty. For a failed probe this
// is usually the line that holds the actual error.
std::string last_line(const std::string& text) {
  const std::string t = trim(text);
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string cut(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

std::string join(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The version a probe printed, when the library loaded.
std::optional<std::string> probe_version(const ProbeOutput& probe) {
  // A child that failed may have printed its version before the error, so a non-zero exit code
  // overrides whatever stands in the output.
  if (probe.code != 0) return std::nullopt;
  std::optional<std::string> version;
  std::size_t at = 0;
  while (at < probe.out.size()) {
    const auto nl = probe.out.find('\n', at);
    const std::string line = probe.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Other lines are skipped, so messages a library prints while loading do no harm. The prefix
    // is 12 characters long, and the last matching line wins.
    if (line.rfind("ORT_VERSION:", 0) == 0) version = trim(line.substr(12));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return version;
}

// Reads the line runtime_probe prints, such as PROVIDERS_JSON:["CPUExecutionProvider"]. Unlike
// probe_version it does not look at the exit code: a probe that failed before printing the line
// gives an empty list, which verify_provider reports as unreadable.
std::vector<std::string> probe_providers(const ProbeOutput& probe) {
  std::vector<std::string> providers;
  std::size_t at = 0;
  while (at < probe.out.size()) {
    const auto nl = probe.out.find('\n', at);
    const std::string line = probe.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.rfind("PROVIDERS_JSON:", 0) == 0) {
      try {
        providers = json::loads(line.substr(15)).get<std::vector<std::string>>();
      } catch (const std::exception&) {
        // A malformed list counts as no providers, so callers have a single failure case to
        // handle.
        providers.clear();
      }
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return providers;
}

}  // namespace

// Wraps each question about the machine in a replaceable function, so the commands can run against
// a made-up platform. Building the struct runs none of the queries; they happen when a command
// calls them.
GpuPlatform default_gpu_platform() {
  GpuPlatform p;
  p.system_machine = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::pair<std::string, std::string>{"", ""};
    return std::pair<std::string, std::string>{u.sysname, u.machine};
  };
  p.ort_version = [] { return ort::version(); };
  p.providers = [] { return recognition::default_detector_platform()->available_providers(); };
  p.library_in_use = [] { return ort::library_file(); };
  p.tensorrt_version = query_tensorrt;
  p.cudart_version = query_cudart;
  p.gpu_present = [] { return enrichment::local::gpu_present(); };
  p.probe_library = [](const fs::path& library) {
    // The library is loaded in a child process, so one that crashes while loading ends the child
    // and not this command. The child runs runtime_probe below and has five minutes to finish.
    const auto r = process::run_capture({probe_program(), "runtime-probe", library.string()}, std::chrono::minutes(5));
    // A run without an exit code becomes -9, which probe_version treats like any other failure.
    return ProbeOutput{r.code.value_or(-9), r.out, r.err};
  };
  p.releases_url = [] {
    // A variable that is set but empty counts as unset.
    const char* v = std::getenv(kReleasesVar);
    return std::string(v != nullptr && *v != '\0' ? v : kDefaultReleases);
  };
  return p;
}

void set_gpu_platform_for_tests(std::optional<GpuPlatform> platform) {
  std::lock_guard lock(g_platform_mutex);
  g_test_platform = std::move(platform);
}

// Returns the test platform when one is set and the real machine otherwise. The lock covers only
// the choice, not the use of the returned reference, so a test must not replace the platform while
// a command is still using it.
const GpuPlatform& gpu_platform() {
  static const GpuPlatform machine = default_gpu_platform();
  std::lock_guard lock(g_platform_mutex);
  return g_test_platform ? *g_test_platform : machine;
}

// 12040 gives " (CUDA 12.4)". The leading space belongs to the text, so callers can append it
// directly, and an unknown version adds nothing.
std::string cuda_version_text(std::optional<int> v) {
  if (!v) return {};
  return " (CUDA " + std::to_string(*v / 1000) + "." + std::to_string((*v % 1000) / 10) + ")";
}

// Refuses targets that have no build for this system before anything is downloaded. The second
// member is the message for the user and is empty when the target is supported.
std::pair<bool, std::string> gpu_target_supported(const std::string& target) {
  const auto [system, machine_raw] = gpu_platform().system_machine();
  // Lowercased so that "ARM64" and "arm64" are treated alike.
  const std::string machine = pycompat::lower(machine_raw);
  if (target == "cuda" || target == "gpu") {
    if (system == "Darwin")
      return {false,
              "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU inference. "
              "Run: vt-anpr gpu-setup cpu"};
    if (system == "Linux" && (machine == "aarch64" || machine == "arm64"))
      return {false,
              "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
              "Run: vt-anpr gpu-setup cpu"};
    return {true, ""};
  }
  if (target == "directml" && system != "Windows")
    return {false,
            "onnxruntime-directml is Windows-only (detected: " + system + "). Run: vt-anpr gpu-setup cpu or cuda."};
  return {true, ""};
}

// "cuda" and "gpu" name the same build; a target not listed here falls through to the plain CPU
// build.
std::string build_for_target(const std::string& target) {
  if (target == "cuda" || target == "gpu") return "onnxruntime-gpu";
  if (target == "directml") return "onnxruntime-directml";
  return "onnxruntime";
}

// Names the build in the library's folder, or gives nullopt when the library file does not exist.
// A library without a build record is taken for the plain "onnxruntime" build. The version then
// comes from loading it in a probe, or stays empty when probe is false.
std::optional<std::pair<std::string, std::string>> installed_build(const fs::path& library, bool probe) {
  std::error_code ec;
  if (library.empty() || !fs::exists(library, ec)) return std::nullopt;
  std::string name = "onnxruntime";
  std::string version;
  try {
    std::ifstream in(library.parent_path() / kBuildRecord);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto record = json::loads(text);
      if (record.is_object()) {
        // A record that lacks the name keeps the default set above. Lowercasing lets the result be
        // compared directly with build_for_target.
        name = pycompat::lower(record.value("name", name));
        version = record.value("version", std::string());
      }
    }
  } catch (const std::exception&) {
  }
  // An unreadable record also ends up here, since its error was swallowed above. A library that
  // does not load still counts as installed, with version "unknown".
  if (version.empty() && probe) version = probe_version(gpu_platform().probe_library(library)).value_or("unknown");
  return std::pair{name, version};
}

// Only reports: it returns nothing, so a missing provider leads to a warning with possible causes
// and does not change the result of cmd_gpu_setup.
void verify_provider(const std::string& target, const fs::path& library) {
  print_line();
  print_line("🔍 Verifying...");
  const ProbeOutput probe = gpu_platform().probe_library(library);
  const auto providers = probe_providers(probe);
  if (providers.empty()) {
    print_line("✗ Cannot read providers after install");
    // The last line of the error output is cut to 160 bytes, so a long loader message does not
    // flood the terminal.
    if (!trim(probe.err).empty()) print_line("   " + cut(last_line(probe.err), 160));
    return;
  }
  const bool cuda = target == "cuda" || target == "gpu";
  const std::string expected = cuda                   ? "CUDAExecutionProvider"
                               : target == "directml" ? "DmlExecutionProvider"
                                                      : "CPUExecutionProvider";
  if (contains(providers, expected)) {
    print_line("✅ " + expected + " is available!");
    print_line("   Providers: " + join(providers, ", "));
    if (cuda) print_line("   GPU ready" + cuda_version_text(gpu_platform().cudart_version()));
  } else {
    print_line("⚠️  " + expected + " not found in providers: " + join(providers, ", "));
    if (cuda) {
      print_line("   Possible causes:");
      print_line("   • CUDA toolkit not installed (need CUDA 12.x)");
      print_line("   • cuDNN not installed");
      print_line("   • CUDA libs not in LD_LIBRARY_PATH");
      print_line("   Check: nvidia-smi");
    }
  }
  // "gpu" is an alias for set-up only; the advice printed here names the backend as "cuda".
  const std::string backend = cuda ? "cuda" : target;
  print_line();
  print_line("✅ Done. Use --backend " + backend + " to enable:");
  print_line("   vt-anpr photo.jpg --backend " + backend);
  print_line("   vt-anpr server start  (set backend in server_config.yaml)");
}

// The child's side of probe_library. It prints the two tagged lines that probe_version and
// probe_providers look for, so their prefixes must stay in step with those readers. An error goes
// to standard error with status 1.
int runtime_probe(const std::string& library) {
  try {
    // The path has to be set before ensure_loaded, or the probe would load and report a library
    // other than the one it was asked about.
    ort::set_library_path(library);
    ort::ensure_loaded();
    print_line("ORT_VERSION:" + ort::version());
    print_line("PROVIDERS_JSON:" + json::dumps(ordered_json(ort::available_providers())));
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error_text(e).c_str());
    return 1;
  }
}

// Prints one section per backend and collects the results in four flags for the summary. Each
// check has its own try block, so a failing query costs one line of the report and the rest still
// prints. The other backends depend on the CPU check, since providers can only be listed once the
// runtime loads.
void cmd_gpu_info() {
  const GpuPlatform& platform = gpu_platform();
  const std::string system = platform.system_machine().first;
  bool cpu = false, cuda = false, directml = false, tensorrt = false;

  print_line("Vantoria ANPR System Information");
  print_line(std::string(50, '='));
  print_line();
  print_line(std::string("📦 Package Version: ") + package_version());
  print_line();
  print_line("📊 Image Backend:");
  print_line(std::string(40, '-'));
  print_line("OpenCV: " CV_VERSION);
  print_line();
  print_line("🚀 Model Backend Support (V14–V16):");
  print_line(std::string(40, '-'));

  try {
    const std::string version = platform.ort_version();
    cpu = true;
    print_line("✅ CPU (ONNX Runtime" + (version.empty() ? "" : " " + version) + ")");
  } catch (const std::exception&) {
    print_line("❌ CPU (ONNX Runtime not installed)");
  }

  try {
    // Thrown only to reach the handler below, which prints "Cannot check" instead of claiming that
    // CUDA is absent.
    if (!cpu) throw RuntimeError("no runtime");
    if (contains(platform.providers(), "CUDAExecutionProvider")) {
      cuda = true;
      print_line("✅ CUDA" + cuda_version_text(platform.cudart_version()) + " (GPU acceleration available)");
    } else {
      print_line("❌ CUDA (Not available)");
    }
  } catch (const std::exception&) {
    print_line("❌ CUDA (Cannot check)");
  }

  try {
    // The provider list matters only on Windows; elsewhere the line says so even when no runtime
    // loads.
    if (system == "Windows") {
      if (!cpu) throw RuntimeError("no runtime");
      if (contains(platform.providers(), "DmlExecutionProvider")) {
        directml = true;
        print_line("✅ DirectML (Windows GPU acceleration)");
      } else {
        print_line("❌ DirectML (Not available on Windows)");
      }
    } else {
      print_line("⚠️  DirectML (Windows only)");
    }
  } catch (const std::exception&) {
    print_line("❌ DirectML (Cannot check)");
  }

  try {
    if (!cpu) throw RuntimeError("no runtime");
    // Asked before the provider check because both branches use it: in the success line, and to
    // tell an installed TensorRT the runtime was not built with from one that is absent.
    const auto trt_version = platform.tensorrt_version();
    if (contains(platform.providers(), "TensorrtExecutionProvider")) {
      tensorrt = true;
      print_line(trt_version ? "✅ TensorRT " + *trt_version + " (NVIDIA optimization)"
                             : "✅ TensorRT (NVIDIA optimization)");
    } else {
      print_line("❌ TensorRT (Not available)");
      if (trt_version) {
        print_line("   ⚠️  TensorRT " + *trt_version + " installed but not in ONNX Runtime");
        print_line("   💡 Install: vt-anpr gpu-setup cuda");
      }
    }
  } catch (const std::exception&) {
    print_line("❌ TensorRT (Cannot check)");
  }

  print_line();
  print_line("📋 Summary:");
  print_line(std::string(40, '-'));
  print_line("Available models: V17");
  std::vector<std::string> ready;
  if (cpu) ready.emplace_back("cpu");
  if (cuda) ready.emplace_back("cuda");
  if (directml) ready.emplace_back("directml");
  if (tensorrt) ready.emplace_back("tensorrt");
  // The order is fixed by the pushes above, for example "Backends ready: cpu, cuda".
  print_line(ready.empty() ? "⚠️  No backends available - install onnxruntime"
                           : "Backends ready: " + join(ready, ", "));

  print_line();
  print_line("💡 Tips:");
  if (!cpu) print_line("• Install onnxruntime: vt-anpr gpu-setup cpu");
  if (system == "Windows" && !directml) print_line("• For DirectML: vt-anpr gpu-setup directml");
}

namespace {

// After a failed install: put back what was recorded before and say whether it loads.
void roll_back(release::Installer& installer, const fs::path& library, const std::string& target) {
  print_line("   Rolling back to the runtime recorded before set-up...");
  // A failed rollback is printed and not passed on, because the probe that follows decides what
  // the user is told: the old library may load all the same.
  try {
    installer.rollback();
  } catch (const std::exception& e) {
    print_line("   ✗ " + error_text(e));
  }
  if (probe_version(gpu_platform().probe_library(library))) {
    print_line("   Rolled back: previous runtime restored.");
  } else {
    print_line("✗ Rollback incomplete: the previous runtime does not load.");
    print_line("   Fix with: vt-anpr gpu-setup cpu" +
               std::string(target == "cpu" ? "" : "  (then retry: vt-anpr gpu-setup " + target + ")"));
  }
}

}  // namespace

// Replaces the runtime build in the library's folder. The order is: check the target, stop early
// if the wanted build is already recorded, stage and commit the new one, load it in a probe, and
// only then discard the old one. Until that last step roll_back can still restore it. Expected
// failures print their reason and return false.
bool cmd_gpu_setup(const GpuSetupOptions& options) {
  const std::string& target = options.gpu_target;
  print_line();
  print_line("Vantoria ANPR — GPU Setup (" + target + ")");
  print_line(std::string(50, '='));
  const auto [supported, message] = gpu_target_supported(target);
  if (!supported) {
    print_line();
    print_line("✗ " + message);
    return false;
  }

  const fs::path library = ort::setup_library_path();
  // Without a path there is no folder to install into, so this leaves as an exception and not as a
  // false return.
  if (library.empty()) throw RuntimeError("this build has no runtime folder; set VANTORIA_ANPR_ORT_LIBRARY");
  const auto installed = installed_build(library);
  if (installed) {
    print_line();
    print_line("📦 Currently installed:");
    print_line("   " + installed->first + " " + installed->second);
  }
  const std::string build = build_for_target(target);
  // Compares the build name alone, so a newer version of the same build is not fetched. A library
  // without a record counts as the CPU build, and "gpu-setup cpu" then ends here.
  if (installed && installed->first == build) {
    print_line();
    print_line("✅ " + build + " " + installed->second + " already installed, no conflicts.");
    verify_provider(target, library);
    return true;
  }

  print_line();
  print_line("🔧 Setting up " + target + " backend...");
  print_line("   (atomic: install new → verify → remove old; rollback on failure)");
  print_line();
  print_line("  Step 1: Installing " + build + "...");
  const auto [system, machine] = gpu_platform().system_machine();
  // An x86_64 Linux machine with target "gpu" asks for "linux-x86_64-cuda". The plain build always
  // takes the "cpu" suffix, and "gpu" is mapped to "cuda".
  const std::string channel = pycompat::lower(system) + "-" + pycompat::lower(machine) + "-" +
                              (build == "onnxruntime" ? "cpu"
                               : target == "gpu"      ? "cuda"
                                                      : target);
  // Works on the library's whole folder, so the build record is swapped together with the library.
  release::Installer installer(library.parent_path());
  try {
    const release::Asset asset = release::query(gpu_platform().releases_url(), channel);
    print_line("  → " + asset.url);
    const fs::path& staged = installer.stage(asset);
    // Checked while the archive is still only staged, so one without the library is refused before
    // the folder in use changes.
    if (!fs::is_regular_file(staged / library.filename()))
      throw ValueError("the archive holds no " + library.filename().string());
    // Written into the staged folder so that library and record become active in the same commit
    // and cannot disagree.
    std::ofstream record(staged / kBuildRecord, std::ios::trunc);
    record << json::dumps(ordered_json{{"name", build}, {"version", asset.version}}) << "\n";
    record.close();
    // Tested after close, because a full disk may show only when the buffered text is flushed.
    if (!record) throw OSError("cannot write " + std::string(kBuildRecord));
    installer.commit();
  } catch (const std::exception& e) {
    print_line("  ✗ Failed: " + error_text(e));
    print_line();
    print_line("✗ Failed to install " + build + ".");
    // The old library is loaded again instead of being assumed intact, since commit itself may be
    // what failed. When nothing loads, which includes a first install with no earlier runtime, the
    // rollback is tried.
    if (probe_version(gpu_platform().probe_library(library))) {
      print_line("   Environment UNCHANGED — your previous setup still works.");
      print_line("   Manual retry: vt-anpr gpu-setup " + target);
    } else {
      roll_back(installer, library, target);
    }
    return false;
  }

  print_line();
  print_line("  Step 2: Verifying " + build + " import...");
  // The files being in place does not prove that they load here, so the new library is started in
  // a child before the old one is given up.
  const ProbeOutput probe = gpu_platform().probe_library(library);
  if (const auto version = probe_version(probe)) {
    print_line("  ✓ onnxruntime " + *version + " imports OK");
  } else {
    print_line("  ✗ onnxruntime import failed after install:");
    print_line("    " + cut(trim(probe.err), 200));
    roll_back(installer, library, target);
    return false;
  }

  // Runs only after the probe succeeded, because roll_back has nothing to restore once the
  // previous folder is discarded. The check on installed also guards the name printed below.
  if (installer.had_previous() && installed) {
    print_line();
    print_line("  Step 3: Removing conflicting packages...");
    print_line("  Uninstalling " + installed->first + "...");
    installer.discard_previous();
  }
  verify_provider(target, library);
  return true;
}

}  // namespace vantoria::cli
