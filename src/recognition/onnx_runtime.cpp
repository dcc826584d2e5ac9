#include "recognition/onnx_runtime.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/console.hpp"
#include "common/errors.hpp"

#ifndef VT_ORT_DEFAULT_DIR
#define VT_ORT_DEFAULT_DIR ""
#endif

namespace vantoria::recognition::ort {
namespace {

// ---- Our own declarations of the part of the runtime's C interface that we call ----------------
//
// The runtime hands out one table of function pointers. Members are only ever appended to it, so a
// table requested for an older version keeps every slot below at the same place in newer
// libraries. We read the table as an array of pointers and cast the slots we use.

struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// Any version up to the library's own is served; slots used here all exist since version 12.
constexpr std::uint32_t kApiVersion = 13;

constexpr int kLogSeverityError = 3;
constexpr int kDeviceAllocator = 0;
constexpr int kMemTypeDefault = 0;
constexpr int kElementFloat = 1;

struct ApiBase {
  const void* const* (*get_api)(std::uint32_t version) noexcept;
  const char* (*get_version_string)() noexcept;
};

enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kDisableTelemetryEvents = 6,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kGetAvailableProviders = 125,
  kAddSessionConfigEntry = 130,
  kReleaseAvailableProviders = 126,
  kAppendTensorRtV2 = 170,
  kCreateTensorRtOptions = 171,
  kReleaseTensorRtOptions = 174,
  kAppendCudaV2 = 204,
  kCreateCudaOptions = 205,
  kReleaseCudaOptions = 208,
  kAppendProviderByName = 216,
};

using StatusPtr = OrtStatus*;
using FnGetErrorMessage = const char* (*)(const OrtStatus*) noexcept;
using FnCreateEnv = StatusPtr (*)(int, const char*, OrtEnv**) noexcept;
using FnDisableTelemetry = StatusPtr (*)(const OrtEnv*) noexcept;
using FnCreateSessionFromArray = StatusPtr (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                                               OrtSession**) noexcept;
using FnRun = StatusPtr (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                            const char* const*, std::size_t, OrtValue**) noexcept;
using FnCreateSessionOptions = StatusPtr (*)(OrtSessionOptions**) noexcept;
using FnSetThreads = StatusPtr (*)(OrtSessionOptions*, int) noexcept;
using FnSessionCount = StatusPtr (*)(const OrtSession*, std::size_t*) noexcept;
using FnSessionTypeInfo = StatusPtr (*)(const OrtSession*, std::size_t, OrtTypeInfo**) noexcept;
using FnSessionName = StatusPtr (*)(const OrtSession*, std::size_t, OrtAllocator*, char**) noexcept;
using FnCreateTensorWithData = StatusPtr (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                             int, OrtValue**) noexcept;
using FnGetTensorMutableData = StatusPtr (*)(OrtValue*, void**) noexcept;
using FnCastTypeInfoToTensorInfo = StatusPtr (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**) noexcept;
using FnGetElementType = StatusPtr (*)(const OrtTensorTypeAndShapeInfo*, int*) noexcept;
using FnGetDimensionsCount = StatusPtr (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*) noexcept;
using FnGetDimensions = StatusPtr (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t) noexcept;
using FnGetElementCount = StatusPtr (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*) noexcept;
using FnGetTensorTypeAndShape = StatusPtr (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**) noexcept;
using FnCreateCpuMemoryInfo = StatusPtr (*)(int, int, OrtMemoryInfo**) noexcept;
using FnAllocatorFree = StatusPtr (*)(OrtAllocator*, void*) noexcept;
using FnGetDefaultAllocator = StatusPtr (*)(OrtAllocator**) noexcept;
template <class T>
using FnRelease = void (*)(T*) noexcept;
using FnAddSessionConfigEntry = StatusPtr (*)(OrtSessionOptions*, const char*, const char*) noexcept;
using FnGetAvailableProviders = StatusPtr (*)(char***, int*) noexcept;
using FnReleaseAvailableProviders = StatusPtr (*)(char**, int) noexcept;
using FnAppendV2 = StatusPtr (*)(OrtSessionOptions*, const void*) noexcept;
using FnCreateProviderOptions = StatusPtr (*)(void**) noexcept;
using FnReleaseProviderOptions = void (*)(void*) noexcept;
using FnAppendByName = StatusPtr (*)(OrtSessionOptions*, const char*, const char* const*, const char* const*,
                                     std::size_t) noexcept;

// ---- The loaded runtime ------------------------------------------------------------------------

struct Runtime {
  void* library = nullptr;
  std::filesystem::path directory;  // where the runtime library was found
  std::filesystem::path file;       // the runtime library itself
  const void* const* api = nullptr;
  std::string version;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu_memory = nullptr;
  OrtAllocator* allocator = nullptr;

  template <class Fn>
  Fn fn(Slot slot) const {
    return reinterpret_cast<Fn>(const_cast<void*>(api[slot]));
  }

  std::string take_message(OrtStatus* status) const {
    std::string message = fn<FnGetErrorMessage>(kGetErrorMessage)(status);
    fn<FnRelease<OrtStatus>>(kReleaseStatus)(status);
    return message;
  }

  // Turns a failed status into a RuntimeError carrying the runtime's own message.
  void check(OrtStatus* status, const char* what) const {
    if (status == nullptr) return;
    std::string message = take_message(status);
    throw RuntimeError(message.empty() ? std::string(what) + " failed" : message);
  }
};

std::mutex g_path_mutex;
std::string g_library_path;

std::string configured_library_path() {
  std::lock_guard lock(g_path_mutex);
  return g_library_path;
}

void* open_library() {
  std::string explicit_path = configured_library_path();
  if (explicit_path.empty()) {
    if (const char* env = std::getenv("VANTORIA_ANPR_ORT_LIBRARY"); env != nullptr && *env != '\0') explicit_path = env;
  }
  std::vector<std::string> candidates;
  if (!explicit_path.empty()) {
    candidates.push_back(explicit_path);
  } else {
    std::error_code ec;
    std::filesystem::path bundled = std::filesystem::path(VT_ORT_DEFAULT_DIR) / "libonnxruntime.so.1";
    if (std::string(VT_ORT_DEFAULT_DIR).size() > 0 && std::filesystem::exists(bundled, ec))
      candidates.push_back(bundled);
    candidates.push_back("libonnxruntime.so.1");
  }
  std::string errors;
  for (const auto& path : candidates) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    if (!errors.empty()) errors += "; ";
    errors += why != nullptr ? why : path + ": cannot be opened";
  }
  throw RuntimeError("ONNX Runtime library could not be loaded: " + errors);
}

Runtime load_runtime() {
  // Some builds of the runtime (the published one among them) carry a telemetry uploader whose thread
  // starts with the environment, is not stopped by disabling telemetry events and is torn down at
  // exit while it still reads freed memory. This variable keeps it from starting.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  Runtime rt;
  rt.library = open_library();
  auto get_base = reinterpret_cast<const ApiBase* (*)() noexcept>(dlsym(rt.library, "OrtGetApiBase"));
  if (get_base == nullptr) throw RuntimeError("ONNX Runtime library has no OrtGetApiBase entry point");
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(get_base), &info) != 0 && info.dli_fname != nullptr) {
    rt.file = info.dli_fname;
    rt.directory = rt.file.parent_path();
  }
  const ApiBase* base = get_base();
  if (base == nullptr) throw RuntimeError("ONNX Runtime library returned no API base");
  rt.version = base->get_version_string != nullptr ? base->get_version_string() : "";
  rt.api = base->get_api(kApiVersion);
  if (rt.api == nullptr)
    throw RuntimeError("ONNX Runtime " + rt.version + " does not offer API version " + std::to_string(kApiVersion));

  rt.check(rt.fn<FnCreateEnv>(kCreateEnv)(kLogSeverityError, "vantoria-anpr", &rt.env), "CreateEnv");
  // Telemetry is off where the runtime supports switching it; a refusal changes nothing for us.
  if (OrtStatus* s = rt.fn<FnDisableTelemetry>(kDisableTelemetryEvents)(rt.env)) rt.take_message(s);
  rt.check(rt.fn<FnCreateCpuMemoryInfo>(kCreateCpuMemoryInfo)(kDeviceAllocator, kMemTypeDefault, &rt.cpu_memory),
           "CreateCpuMemoryInfo");
  rt.check(rt.fn<FnGetDefaultAllocator>(kGetAllocatorWithDefaultOptions)(&rt.allocator),
           "GetAllocatorWithDefaultOptions");
  return rt;
}

// The environment lives until the process ends: releasing it during static destruction races with
// the runtime's own teardown, and sessions may still be held by long-lived objects.
std::mutex g_load_mutex;
std::atomic<const Runtime*> g_runtime{nullptr};

const Runtime& runtime() {
  if (const Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_load_mutex);
  if (g_runtime.load(std::memory_order_relaxed) == nullptr)
    g_runtime.store(new Runtime(load_runtime()), std::memory_order_release);
  return *g_runtime.load(std::memory_order_relaxed);
}

template <class T>
struct Releaser {
  Slot slot;
  void operator()(T* p) const noexcept {
    if (p != nullptr) runtime().fn<FnRelease<T>>(slot)(p);
  }
};
template <class T>
using Handle = std::unique_ptr<T, Releaser<T>>;

std::string session_name(const Runtime& rt, const OrtSession* session, Slot slot, std::size_t index) {
  char* raw = nullptr;
  rt.check(rt.fn<FnSessionName>(slot)(session, index, rt.allocator, &raw), "SessionGetName");
  std::string name = raw != nullptr ? raw : "";
  if (raw != nullptr) {
    if (OrtStatus* s = rt.fn<FnAllocatorFree>(kAllocatorFree)(rt.allocator, raw)) rt.take_message(s);
  }
  return name;
}

std::vector<std::int64_t> shape_of(const Runtime& rt, const OrtTensorTypeAndShapeInfo* info) {
  std::size_t rank = 0;
  rt.check(rt.fn<FnGetDimensionsCount>(kGetDimensionsCount)(info, &rank), "GetDimensionsCount");
  std::vector<std::int64_t> dims(rank);
  if (rank > 0) rt.check(rt.fn<FnGetDimensions>(kGetDimensions)(info, dims.data(), rank), "GetDimensions");
  return dims;
}

// Providers built as libraries of their own are listed by the runtime whether or not their library
// was shipped; appending a missing one prints the runtime's error to stderr before it fails. The
// npm build lists CUDA and TensorRT without shipping them, so such a provider counts only when its
// library sits beside the runtime's.
bool provider_library_missing(const Runtime& rt, const std::string& name) {
  static const std::pair<const char*, const char*> kLibraries[] = {
      {"CUDAExecutionProvider", "libonnxruntime_providers_cuda.so"},
      {"TensorrtExecutionProvider", "libonnxruntime_providers_tensorrt.so"},
      {"ROCMExecutionProvider", "libonnxruntime_providers_rocm.so"},
      {"MIGraphXExecutionProvider", "libonnxruntime_providers_migraphx.so"},
      {"OpenVINOExecutionProvider", "libonnxruntime_providers_openvino.so"},
  };
  for (const auto& [provider, library] : kLibraries) {
    if (name != provider) continue;
    std::error_code ec;
    return !std::filesystem::exists(rt.directory / library, ec);
  }
  return false;
}

// Appends one provider by its public name; returns the runtime's refusal text, empty on success.
std::string append_provider(const Runtime& rt, OrtSessionOptions* options, const std::string& name) {
  if (provider_library_missing(rt, name)) return name + " is not installed with this runtime";
  auto refusal = [&](OrtStatus* s) { return s == nullptr ? std::string() : rt.take_message(s); };
  auto with_options = [&](Slot create, Slot append, Slot release) {
    void* provider_options = nullptr;
    if (std::string why = refusal(rt.fn<FnCreateProviderOptions>(create)(&provider_options)); !why.empty()) return why;
    std::string why = refusal(rt.fn<FnAppendV2>(append)(options, provider_options));
    rt.fn<FnReleaseProviderOptions>(release)(provider_options);
    return why;
  };
  if (name == "CUDAExecutionProvider") return with_options(kCreateCudaOptions, kAppendCudaV2, kReleaseCudaOptions);
  if (name == "TensorrtExecutionProvider")
    return with_options(kCreateTensorRtOptions, kAppendTensorRtV2, kReleaseTensorRtOptions);
  static const std::string kSuffix = "ExecutionProvider";
  std::string short_name = name;
  if (short_name.size() > kSuffix.size() && short_name.ends_with(kSuffix))
    short_name.resize(short_name.size() - kSuffix.size());
  if (short_name == "Dml") short_name = "DML";
  std::string why =
      refusal(rt.fn<FnAppendByName>(kAppendProviderByName)(options, short_name.c_str(), nullptr, nullptr, 0));
  return why;
}

}  // namespace

void set_library_path(std::string path) {
  std::lock_guard lock(g_path_mutex);
  g_library_path = std::move(path);
}

void ensure_loaded() { runtime(); }

std::string version() { return runtime().version; }

std::string library_file() { return runtime().file.string(); }

std::filesystem::path setup_library_path() {
  std::string explicit_path = configured_library_path();
  if (explicit_path.empty())
    if (const char* env = std::getenv("VANTORIA_ANPR_ORT_LIBRARY"); env != nullptr && *env != '\0') explicit_path = env;
  if (!explicit_path.empty()) return explicit_path;
  if (std::string(VT_ORT_DEFAULT_DIR).empty()) return {};
  return std::filesystem::path(VT_ORT_DEFAULT_DIR) / "libonnxruntime.so.1";
}

std::vector<std::string> available_providers() {
  const Runtime& rt = runtime();
  char** names = nullptr;
  int count = 0;
  rt.check(rt.fn<FnGetAvailableProviders>(kGetAvailableProviders)(&names, &count), "GetAvailableProviders");
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    if (!provider_library_missing(rt, names[i])) out.emplace_back(names[i]);
  }
  if (OrtStatus* s = rt.fn<FnReleaseAvailableProviders>(kReleaseAvailableProviders)(names, count)) rt.take_message(s);
  return out;
}

struct Session::Impl {
  Handle<OrtSession> session{nullptr, {kReleaseSession}};
  std::vector<std::string> providers;
  std::vector<std::pair<std::string, std::string>> skipped;
  std::string input_name;
  std::string output_name;
  std::vector<std::int64_t> input_shape;
  int intra_op_threads = 1;
};

Session::Session(std::span<const std::uint8_t> model, const SessionOptions& options) : impl_(std::make_unique<Impl>()) {
  const Runtime& rt = runtime();
  OrtSessionOptions* raw_options = nullptr;
  rt.check(rt.fn<FnCreateSessionOptions>(kCreateSessionOptions)(&raw_options), "CreateSessionOptions");
  Handle<OrtSessionOptions> session_options(raw_options, {kReleaseSessionOptions});
  // An explicit count also keeps the runtime from pinning its threads to cores of its choosing,
  // which it does only when left to size the pool itself.
  impl_->intra_op_threads = decide_intra_op_threads(options.intra_op_threads);
  rt.check(rt.fn<FnSetThreads>(kSetIntraOpNumThreads)(raw_options, impl_->intra_op_threads), "SetIntraOpNumThreads");
  rt.check(rt.fn<FnSetThreads>(kSetInterOpNumThreads)(raw_options, std::max(1, options.inter_op_threads)),
           "SetInterOpNumThreads");

  if (!options.allow_spinning) {
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"})
      rt.check(rt.fn<FnAddSessionConfigEntry>(kAddSessionConfigEntry)(raw_options, key, "0"), "AddSessionConfigEntry");
  }

  for (const auto& name : options.providers) {
    if (name == "CPUExecutionProvider") break;  // the CPU provider always closes the list
    std::string why = append_provider(rt, raw_options, name);
    if (why.empty()) {
      impl_->providers.push_back(name);
    } else {
      console::verbose("[ONNX] " + name + " not used (" + why + "); falling back to the next provider");
      impl_->skipped.emplace_back(name, why);
    }
  }
  impl_->providers.push_back("CPUExecutionProvider");

  OrtSession* raw_session = nullptr;
  rt.check(rt.fn<FnCreateSessionFromArray>(kCreateSessionFromArray)(rt.env, model.data(), model.size(), raw_options,
                                                                    &raw_session),
           "CreateSessionFromArray");
  impl_->session.reset(raw_session);

  std::size_t inputs = 0, outputs = 0;
  rt.check(rt.fn<FnSessionCount>(kSessionGetInputCount)(raw_session, &inputs), "SessionGetInputCount");
  rt.check(rt.fn<FnSessionCount>(kSessionGetOutputCount)(raw_session, &outputs), "SessionGetOutputCount");
  if (inputs == 0 || outputs == 0) throw RuntimeError("Model has no inputs or no outputs");
  impl_->input_name = session_name(rt, raw_session, kSessionGetInputName, 0);
  impl_->output_name = session_name(rt, raw_session, kSessionGetOutputName, 0);

  OrtTypeInfo* raw_type = nullptr;
  rt.check(rt.fn<FnSessionTypeInfo>(kSessionGetInputTypeInfo)(raw_session, 0, &raw_type), "SessionGetInputTypeInfo");
  Handle<OrtTypeInfo> type_info(raw_type, {kReleaseTypeInfo});
  const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
  rt.check(rt.fn<FnCastTypeInfoToTensorInfo>(kCastTypeInfoToTensorInfo)(raw_type, &tensor_info),
           "CastTypeInfoToTensorInfo");
  if (tensor_info != nullptr) impl_->input_shape = shape_of(rt, tensor_info);
}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

const std::vector<std::string>& Session::providers() const { return impl_->providers; }
const std::vector<std::pair<std::string, std::string>>& Session::skipped_providers() const { return impl_->skipped; }
const std::string& Session::input_name() const { return impl_->input_name; }
const std::string& Session::output_name() const { return impl_->output_name; }
const std::vector<std::int64_t>& Session::input_shape() const { return impl_->input_shape; }
int Session::intra_op_threads() const { return impl_->intra_op_threads; }

Tensor Session::run(std::span<const std::int64_t> shape, std::span<const float> data) const {
  const Runtime& rt = runtime();
  std::size_t expected = 1;
  for (auto d : shape) {
    if (d < 0) throw ValueError("Tensor dimensions must not be negative");
    expected *= static_cast<std::size_t>(d);
  }
  if (expected != data.size()) throw ValueError("Tensor data does not match its shape");

  // The runtime only reads an input tensor; its interface takes a mutable pointer regardless.
  OrtValue* raw_input = nullptr;
  rt.check(rt.fn<FnCreateTensorWithData>(kCreateTensorWithDataAsOrtValue)(
               rt.cpu_memory, const_cast<float*>(data.data()), data.size() * sizeof(float), shape.data(), shape.size(),
               kElementFloat, &raw_input),
           "CreateTensorWithDataAsOrtValue");
  Handle<OrtValue> input(raw_input, {kReleaseValue});

  const char* input_names[] = {impl_->input_name.c_str()};
  const char* output_names[] = {impl_->output_name.c_str()};
  const OrtValue* inputs[] = {raw_input};
  OrtValue* raw_output = nullptr;
  rt.check(rt.fn<FnRun>(kRun)(impl_->session.get(), nullptr, input_names, inputs, 1, output_names, 1, &raw_output),
           "Run");
  Handle<OrtValue> output(raw_output, {kReleaseValue});

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  rt.check(rt.fn<FnGetTensorTypeAndShape>(kGetTensorTypeAndShape)(raw_output, &raw_info), "GetTensorTypeAndShape");
  Handle<OrtTensorTypeAndShapeInfo> info(raw_info, {kReleaseTensorTypeAndShapeInfo});
  int element_type = 0;
  rt.check(rt.fn<FnGetElementType>(kGetTensorElementType)(raw_info, &element_type), "GetTensorElementType");
  if (element_type != kElementFloat) throw RuntimeError("Model output is not a float32 tensor");

  Tensor result;
  result.shape = shape_of(rt, raw_info);
  std::size_t count = 0;
  rt.check(rt.fn<FnGetElementCount>(kGetTensorShapeElementCount)(raw_info, &count), "GetTensorShapeElementCount");
  void* values = nullptr;
  rt.check(rt.fn<FnGetTensorMutableData>(kGetTensorMutableData)(raw_output, &values), "GetTensorMutableData");
  const float* first = static_cast<const float*>(values);
  if (count > 0) result.data.assign(first, first + count);
  return result;
}

}  // namespace vantoria::recognition::ort
