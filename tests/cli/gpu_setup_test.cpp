// gpu-info and gpu-setup with the machine's probes replaced, against a local HTTPS release service
// serving small archives (a copy of the CPU library under another build's name).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/gpu_runtime.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "recognition/onnx_runtime.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"

namespace vantoria::cli {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::ScopedEnv;

// Runs the GPU report and the runtime installer against replaced machine probes and a local HTTPS
// server, then checks the printed text and the files left on disk. fake_platform builds a set of
// probes, PlatformScope makes it the process-wide one for a block, and captured collects what a
// command prints. The install tests share a fixture that copies the real library into a temporary
// runtime folder and points the environment at that copy and at the server's certificate. Their
// usual order is publish an archive, run setup, then inspect the output, the library and
// build.json.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, since opening a stream does not. The temporary stream closes
// at the end of the statement, so the bytes are on disk before a later step such as tar reads
// them.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The real library this build loads, found before any test points the setting elsewhere. The
// set-up folder's copy is taken without loading it: a runtime loaded here keeps threads of its own
// that can still be running while the program's statics are destroyed at exit.
const fs::path& real_library() {
  // The lambda runs on the first call and its answer is kept, so later calls give the same path
  // even after a fixture has changed VANTORIA_ANPR_ORT_LIBRARY.
  static const fs::path path = [] {
    // With an error code, a path that cannot be examined counts as absent instead of throwing, and
    // the search goes on to the loaded library.
    std::error_code ec;
    if (const fs::path setup = recognition::ort::setup_library_path(); !setup.empty() && fs::exists(setup, ec))
      return setup;
    recognition::ort::ensure_loaded();
    return fs::path(recognition::ort::library_file());
  }();
  return path;
}

// Starts from the default probes, so any probe not replaced here keeps its normal behaviour. The
// system and machine defaults match the linux-x86_64 channels that the install tests publish.
GpuPlatform fake_platform(std::string system = "Linux", std::string machine = "x86_64") {
  GpuPlatform p = default_gpu_platform();
  // Captures by value, because the lambda outlives this function's parameters.
  p.system_machine = [=] { return std::pair{system, machine}; };
  // No CUDA runtime and no TensorRT unless a test says otherwise, so results do not depend on what
  // the host has installed.
  p.cudart_version = [] { return std::optional<int>(); };
  p.tensorrt_version = [] { return std::optional<std::string>(); };
  // The child is the built vt-anpr, as in a real run.
  p.probe_library = [](const fs::path& library) {
    // VT_ANPR_BIN must be set, because the argument list builds a string from it. A separate
    // process does the loading, so a library that fails to load cannot disturb the test program.
    const auto r =
        process::run_capture({std::getenv("VT_ANPR_BIN"), "runtime-probe", library.string()}, std::chrono::seconds(60));
    // A child that gives no exit code is reported as -9, so it cannot be mistaken for a success
    // with status 0.
    return ProbeOutput{r.code.value_or(-9), r.out, r.err};
  };
  return p;
}

// Ties the replaced probes to a block, so they are removed even when a failed ASSERT returns
// early. The destructor clears the replacement and does not bring back an earlier one, so an inner
// scope would also end the effect of an outer one.
struct PlatformScope {
  explicit PlatformScope(GpuPlatform p) { set_gpu_platform_for_tests(std::move(p)); }
  ~PlatformScope() { set_gpu_platform_for_tests(std::nullopt); }
};

template <typename F>
std::string captured(F&& f) {
  testing::internal::CaptureStdout();
  f();
  // Flushes while the capture is still on, so text buffered by the C library lands in the captured
  // output. gtest allows one stdout capture at a time, so f must not start another.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(GpuInfo, ReportsWhatTheProbesFind) {
  // Every entry of `lines` must occur in the report and no entry of `absent` may. The first case
  // has a CUDA runtime but no CUDA provider, so "CUDA 12.4" must not appear.
  struct Case {
    const char* name;
    std::string system;
    std::vector<std::string> providers;
    // Encoded as major times 1000 plus minor times 10: 12040 gives 12 and 40 / 10 = 4, shown as
    // 12.4, and 12000 shows as 12.0.
    std::optional<int> cudart;
    std::optional<std::string> trt;
    bool runtime;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cpu only on Linux", "Linux", {"CPUExecutionProvider"}, 12040, {}, true,
       {"✅ CPU (ONNX Runtime 1.30.0)\n", "❌ CUDA (Not available)\n", "⚠️  DirectML (Windows only)\n",
        "❌ TensorRT (Not available)\n", "Backends ready: cpu\n", "\n💡 Tips:\n"},
       {"• ", "CUDA 12.4"}},
      {"CUDA provider, cudart 12040", "Linux", {"CUDAExecutionProvider", "CPUExecutionProvider"}, 12040, {}, true,
       {"✅ CUDA (CUDA 12.4) (GPU acceleration available)\n", "Backends ready: cpu, cuda\n"}, {}},
      {"cudart 12000, TensorRT provider without its library", "Linux",
       {"TensorrtExecutionProvider", "CUDAExecutionProvider"}, 12000, {}, true,
       {"✅ CUDA (CUDA 12.0) (GPU", "✅ TensorRT (NVIDIA optimization)\n", "Backends ready: cpu, cuda, tensorrt\n"}, {}},
      {"TensorRT library beside a runtime without its provider", "Linux", {"CPUExecutionProvider"}, {}, "10.3.0",
       true, {"❌ TensorRT (Not available)\n   ⚠️  TensorRT 10.3.0 installed but not in ONNX Runtime\n"}, {}},
      {"Windows without DirectML", "Windows", {"CUDAExecutionProvider"}, {}, {}, true,
       {"✅ CUDA (GPU acceleration available)\n", "❌ DirectML (Not available on Windows)\n",
        "💡 Tips:\n• For DirectML: vt-anpr gpu-setup directml\n"}, {}},
      {"Windows with DirectML", "Windows", {"DmlExecutionProvider"}, {}, {}, true,
       {"✅ DirectML (Windows GPU acceleration)\n", "Backends ready: cpu, directml\n"}, {"For DirectML"}},
      {"no runtime", "Linux", {}, {}, {}, false,
       {"❌ CPU (ONNX Runtime not installed)\n❌ CUDA (Cannot check)\n⚠️  DirectML (Windows only)\n"
        "❌ TensorRT (Cannot check)\n",
        "⚠️  No backends available - install onnxruntime\n", "💡 Tips:\n• Install onnxruntime: vt-anpr gpu-setup cpu\n"},
       {"Backends ready"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuPlatform p = fake_platform(c.system);
    // Throwing stands for a runtime that cannot be loaded. The report has to turn it into "not
    // installed" and "Cannot check" lines and carry on to the tips.
    p.ort_version = [&] {
      if (!c.runtime) throw std::runtime_error("cannot load");
      return std::string("1.30.0");
    };
    // Capturing the case by reference works because c outlives the scope that uses these probes
    // within the same iteration.
    p.providers = [&] { return c.providers; };
    p.library_in_use = [] { return real_library().string(); };
    p.cudart_version = [&] { return c.cudart; };
    p.tensorrt_version = [&] { return c.trt; };
    // The scope takes its own copy of p, so every probe has to be replaced before this line.
    PlatformScope scope(p);
    const std::string out = captured([] { cmd_gpu_info(); });
    // The compared prefix stops before the version number, so a new package version does not break
    // the test.
    EXPECT_EQ(out.rfind("Vantoria ANPR System Information\n" + std::string(50, '=') + "\n\n📦 Package Version: ", 0),
              0u);
    EXPECT_NE(out.find("\n📊 Image Backend:\n" + std::string(40, '-') + "\nOpenCV: 4."), std::string::npos);
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

TEST(GpuSetup, RefusesTargetsThePlatformCannotRun) {
  const struct {
    std::string system, machine, target, refusal;
  } cases[] = {
      {"Linux", "x86_64", "directml",
       "✗ onnxruntime-directml is Windows-only (detected: Linux). Run: vt-anpr gpu-setup cpu or cuda."},
      {"Linux", "ARM64", "gpu", "✗ onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference."},
      {"Darwin", "arm64", "cuda", "✗ onnxruntime-gpu (CUDA) is not available on macOS."},
  };
  for (const auto& c : cases) {
    PlatformScope scope(fake_platform(c.system, c.machine));
    // Starts as true, so the false checked below can only have come from the command.
    bool verdict = true;
    const std::string out = captured([&] { verdict = cmd_gpu_setup({c.target}); });
    EXPECT_FALSE(verdict);
    // The banner repeats the target as typed, "gpu" or "cuda", and the refusal follows it
    // directly, before any step line.
    EXPECT_EQ(
        out.rfind("\nVantoria ANPR — GPU Setup (" + c.target + ")\n" + std::string(50, '=') + "\n\n" + c.refusal, 0),
        0u)
        << out;
  }
  // The loop's scopes have ended, so this asks about the machine running the test and holds only
  // where CUDA builds are supported.
  EXPECT_EQ(gpu_target_supported("cuda"), (std::pair<bool, std::string>{true, ""}));
  PlatformScope windows_arm(fake_platform("Windows", "ARM64"));
  // The ARM64 refusal checked above is specific to Linux: the same machine name under Windows is
  // accepted.
  EXPECT_TRUE(gpu_target_supported("cuda").first);
  // 11080 splits into 11 and 80 / 10 = 8. The text brings its own leading space, so it can be
  // appended straight after a name.
  EXPECT_EQ(cuda_version_text(11080), " (CUDA 11.8)");
}

// Gives each install test its own folder, server and settings. SetUp has to take the real
// library's path before it redirects the environment. TearDown deletes the folder while the
// settings are still in force, since the members are destroyed after it.
class GpuSetupInstall : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests apart.
    dir_ = fs::temp_directory_path() / ("vt-gpu-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The library gets a subfolder of its own because the tests look for set-up's leftovers beside
    // that folder, inside dir_.
    library_ = dir_ / "runtime" / "libonnxruntime.so.1";
    fs::create_directories(library_.parent_path());
    // Must come before the next line: real_library settles its answer on first use and would
    // otherwise see the redirected setting.
    fs::copy_file(real_library(), library_);
    env_library_ = std::make_unique<ScopedEnv>("VANTORIA_ANPR_ORT_LIBRARY", library_.c_str());
    // Makes the local server's certificate acceptable to the downloader, so the HTTPS path runs as
    // it would against a public host.
    env_ca_ = std::make_unique<ScopedEnv>("VANTORIA_ANPR_CA_BUNDLE", server_.ca_bundle_path().c_str());
    GpuPlatform p = fake_platform();
    p.releases_url = [this] { return server_.base_url() + "/ort"; };
    platform_ = std::make_unique<PlatformScope>(p);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Publishes a tar.gz holding `library_bytes` as libonnxruntime.so.1 for the channel.
  void publish(const std::string& channel, const std::string& library_bytes, std::optional<std::string> digest = {}) {
    const fs::path work = dir_ / ("pack-" + channel);
    write_text(work / "libonnxruntime.so.1", library_bytes);
    const fs::path archive = dir_ / (channel + ".tar.gz");
    // -C stores the library under its bare name, without the work folder in front. A failed ASSERT
    // here leaves publish, not the calling test.
    ASSERT_EQ(process::run_capture({"tar", "-czf", archive.string(), "-C", work.string(), "libonnxruntime.so.1"},
                                   std::chrono::seconds(60))
                  .code,
              0);
    // No digest means the archive's true hash. An empty string still counts as a given digest and
    // is published as it is, which the "no digest" case relies on.
    const std::string sha = digest.value_or(files::sha256_file(archive));
    server_.route("/ort/" + channel + "/latest.json",
                  {.body = nlohmann::json{{"version", "1.30.0"}, {"archive", "ort.tar.gz"}, {"sha256", sha}}.dump(),
                   .content_type = "application/json"});
    server_.route("/ort/" + channel + "/ort.tar.gz", {.body = read_text(archive)});
  }

  bool setup(const std::string& target, std::string& out) {
    bool verdict = false;
    out = captured([&] { verdict = cmd_gpu_setup({target}); });
    return verdict;
  }

  // Gives an empty string when build.json does not exist, because reading from a stream that
  // failed to open yields nothing.
  std::string recorded_build() { return read_text(library_.parent_path() / "build.json"); }

  // Members are destroyed in reverse order, so the replaced probes and the settings go before the
  // server whose address they refer to.
  HttpsServer server_;
  fs::path dir_;
  fs::path library_;
  std::unique_ptr<ScopedEnv> env_library_;
  std::unique_ptr<ScopedEnv> env_ca_;
  std::unique_ptr<PlatformScope> platform_;
};

TEST_F(GpuSetupInstall, InstallsVerifiedBuildAndRemovesTheOldOne) {
  // The "CUDA" archive holds the same library bytes that are already installed. It therefore
  // loads, but may lack the CUDA provider, and set-up warns about that and still returns true.
  publish("linux-x86_64-cuda", read_text(real_library()));
  std::string out;
  EXPECT_TRUE(setup("gpu", out));
  const std::string expected_start =
      "\nVantoria ANPR — GPU Setup (gpu)\n" + std::string(50, '=') +
      "\n\n📦 Currently installed:\n   onnxruntime 1.30.0\n\n🔧 Setting up gpu backend...\n"
      "   (atomic: install new → verify → remove old; rollback on failure)\n\n"
      "  Step 1: Installing onnxruntime-gpu...\n  → " +
      server_.base_url() +
      "/ort/linux-x86_64-cuda/ort.tar.gz\n\n"
      "  Step 2: Verifying onnxruntime-gpu import...\n  ✓ onnxruntime 1.30.0 imports OK\n\n"
      "  Step 3: Removing conflicting packages...\n  Uninstalling onnxruntime...\n\n"
      "🔍 Verifying...\n⚠️  CUDAExecutionProvider not found in providers: ";
  // The expected start ends at "providers: " because the list after it depends on the library in
  // use.
  EXPECT_EQ(out.rfind(expected_start, 0), 0u) << out;
  EXPECT_NE(out.find("CPUExecutionProvider\n   Possible causes:\n"), std::string::npos);
  EXPECT_NE(out.find("\n✅ Done. Use --backend cuda to enable:\n   vt-anpr photo.jpg --backend cuda\n"),
            std::string::npos);
  EXPECT_NE(recorded_build().find("\"name\": \"onnxruntime-gpu\""), std::string::npos);
  // The old runtime folder may be kept aside during the swap, but must be gone after a success.
  EXPECT_FALSE(fs::exists(library_.parent_path().string() + ".previous"));
  EXPECT_TRUE(installed_build(library_) == (std::pair<std::string, std::string>{"onnxruntime-gpu", "1.30.0"}));
  // A new vt-anpr loads the installed build; the report's lines are the fixed ones, with no line
  // of its own for the library file.
  const auto info = process::run_capture({std::getenv("VT_ANPR_BIN"), "gpu-info"}, std::chrono::seconds(60));
  EXPECT_NE(info.out.find("✅ CPU (ONNX Runtime 1.30.0)\n"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("Runtime: "), std::string::npos) << info.out;

  // The same target again: nothing to do.
  EXPECT_TRUE(setup("cuda", out));
  // "gpu" and "cuda" lead to the same onnxruntime-gpu build, so the recorded name and version are
  // enough to skip the download.
  EXPECT_NE(out.find("\n✅ onnxruntime-gpu 1.30.0 already installed, no conflicts.\n\n🔍 Verifying...\n"),
            std::string::npos);
  EXPECT_EQ(out.find("Step 1"), std::string::npos);
}

TEST_F(GpuSetupInstall, FailedDownloadsChangeNothing) {
  const struct {
    const char* name;
    std::optional<std::string> digest;
    const char* failure;
  } cases[] = {
      {"digest mismatch", std::string(64, 'a'), "  ✗ Failed: SHA-256 mismatch"},
      {"no digest", std::string(""), "  ✗ Failed: the release service publishes no SHA-256"},
  };
  // Hashed once before the loop, so the second case also proves that the first one left the
  // library alone.
  const std::string before = files::sha256_file(library_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is not a library at all. Both cases have to fail on the digest, before these
    // bytes could reach the runtime folder.
    publish("linux-x86_64-cuda", "not used", c.digest);
    std::string out;
    EXPECT_FALSE(setup("cuda", out));
    EXPECT_NE(out.find(c.failure), std::string::npos) << out;
    EXPECT_NE(out.find("\n✗ Failed to install onnxruntime-gpu.\n   Environment UNCHANGED — your previous setup still "
                       "works.\n   Manual retry: vt-anpr gpu-setup cuda\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(files::sha256_file(library_), before);
    // SetUp writes no build.json, so one found here would mean that a failed install had been
    // recorded.
    EXPECT_FALSE(fs::exists(library_.parent_path() / "build.json"));
    for (const auto& entry : fs::directory_iterator(dir_))
      EXPECT_EQ(entry.path().string().find(".new-"), std::string::npos);
  }
}

TEST_F(GpuSetupInstall, BuildThatDoesNotLoadIsRolledBack) {
  // publish computes the true hash of this payload, so the download passes and the failure comes
  // later, when the library is loaded. That is the path that leads to a rollback.
  publish("linux-x86_64-cpu", "not a shared library");
  const std::string before = files::sha256_file(library_);
  std::string out;
  // A runtime folder holding a named build that is not the target's.
  write_text(library_.parent_path() / "build.json", R"({"name": "onnxruntime-gpu", "version": "1.30.0"})");
  // The record written above names another build than the cpu target's, so set-up cannot answer
  // "already installed" and has to go through the swap.
  EXPECT_FALSE(setup("cpu", out));
  EXPECT_NE(out.find("  ✗ onnxruntime import failed after install:\n    "), std::string::npos) << out;
  EXPECT_NE(out.find("\n   Rolling back to the runtime recorded before set-up...\n   Rolled back: previous runtime "
                     "restored.\n"),
            std::string::npos)
      << out;
  // The library and its build record have to come back together, or the record would describe a
  // build that is not there.
  EXPECT_EQ(files::sha256_file(library_), before);
  EXPECT_NE(recorded_build().find("onnxruntime-gpu"), std::string::npos);

  // When what was there before does not load either, the rollback says so.
  write_text(library_, "broken too");
  EXPECT_FALSE(setup("cpu", out));
  EXPECT_NE(
      out.find("✗ Rollback incomplete: the previous runtime does not load.\n   Fix with: vt-anpr gpu-setup cpu\n"),
      std::string::npos)
      << out;
  // The old bytes are put back although they do not load: the folder holds "broken too", not the
  // downloaded payload.
  EXPECT_EQ(read_text(library_), "broken too");
}

}  // namespace
}  // namespace vantoria::cli
