/*
 * Finds licence plates in an image with a neural network that runs on ONNX Runtime or TensorRT.
 * The factory checks the model name, settles the backend and builds the matching subclass; its
 * constructor calls load, which obtains the model file, reads it into memory and starts the
 * backend. After that, an image is stretched to the network's input size, run through the
 * subclass's inference, and the raw rows are turned into pixel boxes, filtered by score and
 * thinned out by nms. Preparation and evaluation are shared in the base class; the subclasses add
 * the backend's start and the inference call.
 */
#include "recognition/detector.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/pycompat.hpp"
#include "provisioning/models.hpp"
#include "recognition/geometry.hpp"

namespace vantoria::recognition {
namespace {

constexpr const char* kLoadFailed = "Model load failed (dv17)";
constexpr const char* kCpu = "CPUExecutionProvider";

// Changes a to z only, whatever the locale, since backend names are plain ASCII.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string seconds_text(std::chrono::steady_clock::time_point since) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// An empty file gives an empty vector and no error; _download_and_load_model refuses that itself.
std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot open " + path);
  std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw OSError("cannot read " + path);
  return data;
}

// Bytes 0..255 divided by 255 in float32, as the per-pixel division gives them.
const std::array<float, 256>& unit_scale() {
  // Filled once and then read only, so threads can share it. Looking a byte up replaces a division
  // per channel: 255 gives 1.0 and 51 gives 0.2.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table;
}

}  // namespace

// ---- Records --------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const DetectionBox& box) {
  nlohmann::ordered_json j;
  // The corners are left, top, right, bottom in image pixels. Widening float to double is exact,
  // so the JSON holds the stored value and not a rounded one.
  j["bbox"] = {static_cast<double>(box.bbox[0]), static_cast<double>(box.bbox[1]), static_cast<double>(box.bbox[2]),
               static_cast<double>(box.bbox[3])};
  j["score"] = static_cast<double>(box.score);
  j["class"] = "license_plate";
  return j;
}

nlohmann::ordered_json to_json(const std::vector<DetectionBox>& boxes) {
  // Made an array explicitly: a default-constructed value is null, and an empty result would then
  // be written as null and not as [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : boxes) list.push_back(to_json(b));
  return list;
}

// The text is kept beside the number for the start-up messages only; the calculation uses value.
// An integer keeps its own form, so 1 is shown as "1".
Threshold::Threshold(double v) : value(v), text(pycompat::float_repr(v)) {}
Threshold::Threshold(int v) : value(v), text(std::to_string(v)) {}

// ---- Platform -------------------------------------------------------------------------------

std::shared_ptr<const DetectorPlatform> default_detector_platform() {
  // Built at the first call and shared from then on, so TensorRT is probed once. The provider list
  // is stored as a function and is therefore asked for again at each use.
  static const std::shared_ptr<const DetectorPlatform> platform = [] {
    auto p = std::make_shared<DetectorPlatform>();
    p->available_providers = [] { return ort::available_providers(); };
    p->tensorrt = tensorrt::probe();
    return p;
  }();
  return platform;
}

bool HAS_TENSORRT() { return default_detector_platform()->has_tensorrt(); }

// ---- Module-level helpers -------------------------------------------------------------------

void print_detector(const std::string& message) { console::write("\x1b[92m[DETECTOR-V17] " + message + "\x1b[0m\n"); }

// "cpu" is in the list from the start, so the result is not empty even if the runtime fails. "trt"
// and "trt_onnx" exclude each other: the second is reported only when the native TensorRT library
// is absent but ONNX Runtime offers its provider.
std::vector<std::string> detect_available_backends(const DetectorPlatform& platform) {
  std::vector<std::string> backends{"cpu"};
  try {
    std::vector<std::string> providers =
        platform.available_providers ? platform.available_providers() : std::vector<std::string>{};
    if (contains(providers, "DmlExecutionProvider")) backends.push_back("dml");
    if (contains(providers, "CUDAExecutionProvider")) backends.push_back("cuda");
    if (platform.has_tensorrt())
      backends.push_back("trt");
    else if (contains(providers, "TensorrtExecutionProvider"))
      backends.push_back("trt_onnx");
  } catch (...) {
    // A runtime that cannot be asked leaves the list with what it holds so far.
  }
  return backends;
}

// Settles on a backend that is available and does not report a refusal: a request that cannot be
// met, or an unknown word, ends as "cpu". Applying it again to its own result changes nothing,
// which matters because the factory and the base constructor both call it.
std::string get_best_backend(const std::string& requested, const DetectorPlatform& platform) {
  std::vector<std::string> available = detect_available_backends(platform);
  // Automatic choice prefers CUDA, then DirectML, then the CPU. TensorRT is used only when asked
  // for by name.
  if (requested == "auto") {
    if (contains(available, "cuda")) return "cuda";
    if (contains(available, "dml")) return "dml";
    return "cpu";
  }
  if (contains(available, requested)) return requested;
  if (requested == "trt") return contains(available, "trt_onnx") ? "trt_onnx" : "cpu";
  return "cpu";
}

// Builds the stem under which the model is requested. "320p" with "cpu" and "fp32" gives
// "320p_fp32"; with "trt" it gives "320p_trt_fp16", since any TensorRT precision other than fp8
// and fp16 is replaced by fp16.
std::string get_v17_model_filename(const std::string& resolution, const std::string& backend,
                                   const std::string& precision) {
  if (backend == "trt") {
    if (precision == "fp8" || precision == "fp16") return resolution + "_trt_" + precision;
    return resolution + "_trt_fp16";
  }
  return resolution + "_" + precision;
}

// Splits at each underscore, keeping empty pieces, and drops one leading "v17". "v17_640p_fp32"
// gives "640p" and "fp32"; "640p_trt_fp16" has three pieces left and gives nothing.
std::optional<std::pair<std::string, std::string>> parse_v17_model_string(const std::string& model_name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = model_name.find('_', start);
    parts.push_back(model_name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  if (!parts.empty() && parts.front() == "v17") parts.erase(parts.begin());
  if (parts.size() != 2) return std::nullopt;
  return std::make_pair(parts[0], parts[1]);
}

// ---- Base class -----------------------------------------------------------------------------

vt_anpr_detector_v17_base::vt_anpr_detector_v17_base(DeferLoad, const std::string& resolution,
                                                     const std::string& backend, const std::string& precision,
                                                     double conf_thres, double iou_thres, DetectorOptions options)
    : resolution_(resolution),
      conf_thres_(static_cast<float>(conf_thres)),
      iou_thres_(static_cast<float>(iou_thres)),
      options_(std::move(options)) {
  // Runs in the constructor that does not load. While a base constructor runs, virtual calls reach
  // the base versions, so each subclass passes DeferLoad and calls load from its own body, where
  // its _initialize_backend is in effect.
  platform_ = options_.platform ? options_.platform : default_detector_platform();
  verbose_ = console::verbose_level();
  initialized_ = false;
  // Must come before the precision and the stem, which both depend on the backend actually chosen
  // and not on the one requested.
  backend_ = get_best_backend(backend, *platform_);
  if (precision == "auto")
    precision_ = backend_ == "trt" ? "fp16" : "fp32";
  else
    precision_ = precision;
  // Any resolution other than "320p" gets the 640 input; the name itself is not checked here.
  input_height_ = input_width_ = resolution_ == "320p" ? 320 : 640;
  stem_ = get_v17_model_filename(resolution_, backend_, precision_);
}

vt_anpr_detector_v17_base::vt_anpr_detector_v17_base(const std::string& resolution, const std::string& backend,
                                                     const std::string& precision, double conf_thres, double iou_thres,
                                                     DetectorOptions options)
    : vt_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres,
                                std::move(options)) {
  // Called while the object is still a plain base object, so the base _initialize_backend runs and
  // throws. Subclasses therefore use the DeferLoad constructor.
  load();
}

vt_anpr_detector_v17_base::~vt_anpr_detector_v17_base() = default;

void vt_anpr_detector_v17_base::load() { _download_and_load_model(stem_); }

// Leads from the stem to a ready backend: get the path, read the bytes, start the backend, and set
// initialized_ last. Failures leave as RuntimeError: a ValueError keeps its text, anything else is
// reduced to the fixed message.
void vt_anpr_detector_v17_base::_download_and_load_model(const std::string& stem) {
  try {
    auto timer = std::chrono::steady_clock::now();
    if (verbose_ >= 1) print_detector("Downloading model: " + stem);
    std::string path =
        options_.model_path ? options_.model_path(stem) : provisioning::download_anpr_detector_v17_model(stem);
    if (verbose_ >= 1) print_detector("Model downloaded in " + seconds_text(timer) + " seconds");
    model_data_ = read_file_bytes(path);
    // Thrown inside the try block, so it passes through the last handler and comes out with the
    // same fixed text.
    if (model_data_.empty()) throw RuntimeError(kLoadFailed);
    if (verbose_ >= 1) {
      print_detector("Initializing " + upper_ascii(backend_) + " backend...");
      // Restarted so that the second message shows the backend's start alone, without the
      // download.
      timer = std::chrono::steady_clock::now();
    }
    _initialize_backend();
    if (verbose_ >= 1) {
      print_detector("Backend initialized in " + seconds_text(timer) + " seconds");
      print_detector("Model ready for inference");
    }
    initialized_ = true;
  } catch (const ValueError& e) {
    // The provisioning's refusals reach the caller word for word.
    throw RuntimeError(e.what());
  } catch (...) {
    throw RuntimeError(kLoadFailed);
  }
}

// Subclasses replace this one and _run_inference; the base versions exist to fail with a clear
// name.
void vt_anpr_detector_v17_base::_initialize_backend() {
  throw NotImplementedError("Subclass must implement _initialize_backend");
}

ort::Tensor vt_anpr_detector_v17_base::_run_inference(const ort::Tensor&) const {
  throw NotImplementedError("Subclass must implement _run_inference");
}

// Shared by the ONNX Runtime subclasses, which differ in the providers they pass. The providers
// are listed in order of preference, and the session is built from the bytes in memory, not from
// the path.
void vt_anpr_detector_v17_base::create_session(const std::vector<std::string>& providers) {
  ort::SessionOptions session_options;
  session_options.providers = providers;
  session_options.intra_op_threads = options_.intra_op_threads;
  session_options.allow_spinning = options_.allow_spinning;
  session_ = std::make_unique<ort::Session>(model_data_, session_options);
}

std::vector<DetectionBox> vt_anpr_detector_v17_base::detector(const cv::Mat& image) const {
  if (!initialized_) throw RuntimeError("Detector not initialized");
  // The input tensor's storage stays with the thread: a fresh multi-megabyte buffer per call
  // comes back from the system as new pages, which cost more to fault in than the work itself.
  thread_local ort::Tensor input;
  // Refills the whole tensor, so nothing from the thread's previous image, or from another
  // detector with a different input size, is left in it.
  preprocess_into(image, input);
  ort::Tensor output = _run_inference(input);
  // Takes the size of the original image, not of the resized one, so the boxes come out in the
  // caller's pixels.
  return _postprocess(output, image.rows, image.cols);
}

// The integer form of detector: 400.9 becomes 400. A null image gives an empty list, but an empty
// image throws from the preprocessing; a detector that is not loaded throws before either is
// looked at.
std::vector<Detection> vt_anpr_detector_v17_base::detect(const cv::Mat* image) {
  if (!initialized_) throw RuntimeError("Detector not initialized");
  if (image == nullptr) return {};
  const std::vector<DetectionBox> boxes = detector(*image);
  std::vector<Detection> out;
  out.reserve(boxes.size());
  // The boxes are finite and inside the image, so truncation is int() of each coordinate.
  for (const auto& b : boxes)
    out.push_back({{static_cast<long long>(b.bbox[0]), static_cast<long long>(b.bbox[1]),
                    static_cast<long long>(b.bbox[2]), static_cast<long long>(b.bbox[3])},
                   static_cast<double>(b.score)});
  return out;
}

// Returns a tensor of its own, unlike detector, which reuses one per thread.
ort::Tensor vt_anpr_detector_v17_base::_preprocess(const cv::Mat& image) const {
  ort::Tensor tensor;
  preprocess_into(image, tensor);
  return tensor;
}

void vt_anpr_detector_v17_base::preprocess_into(const cv::Mat& image, ort::Tensor& tensor) const {
  // The pixel loop reads three bytes per pixel without further checks, so grey, four-channel or
  // floating-point images have to be refused here.
  if (image.empty() || image.dims != 2 || image.type() != CV_8UC3)
    throw ValueError("image must be a non-empty 8-bit array of height x width x 3");
  const int h = input_height_, w = input_width_;
  // Stretched to the network size with the bilinear filter; channel order is kept here.
  cv::Mat resized = image::resize(image, w, h, image::Filter::Bilinear);
  tensor.shape = {1, 3, h, w};
  // Repeated calls of the same size reuse the storage. Old values need no clearing, because the
  // loop below writes each element of all three planes.
  tensor.data.resize(static_cast<std::size_t>(3) * h * w);
  const auto& scale = unit_scale();
  const std::size_t plane = static_cast<std::size_t>(h) * w;
  // The three planes lie one after the other in a single buffer. At 320 x 320 a plane has 102400
  // values, so the pixel at y = 1, x = 2 has offset 322: red goes to 322, green to 102722 and blue
  // to 205122.
  float* r = tensor.data.data();
  float* g = r + plane;
  float* b = g + plane;
  for (int y = 0; y < h; ++y) {
    // The row address is asked for anew, because a matrix may have padding between its rows; the
    // tensor has none.
    const std::uint8_t* px = resized.ptr<std::uint8_t>(y);
    const std::size_t row = static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x, px += 3) {
      // BGR in, RGB planes out.
      b[row + x] = scale[px[0]];
      g[row + x] = scale[px[1]];
      r[row + x] = scale[px[2]];
    }
  }
}

// Reads rows of centre x, centre y, width, height and score, with the coordinates given as
// fractions of the image. Rows that pass the score test become corner boxes cut to the image, and
// nms decides which of them stay.
std::vector<DetectionBox> vt_anpr_detector_v17_base::_postprocess(const ort::Tensor& output, int image_height,
                                                                  int image_width) const {
  std::size_t rows = 0, cols = 0;
  if (output.shape.size() == 3) {
    // With three dimensions the first is the batch. Only its first entry is read, which is why
    // rows and cols come from the other two.
    if (output.shape[0] < 1) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    rows = static_cast<std::size_t>(output.shape[1]);
    cols = static_cast<std::size_t>(output.shape[2]);
  } else if (output.shape.size() == 2) {
    rows = static_cast<std::size_t>(output.shape[0]);
    cols = static_cast<std::size_t>(output.shape[1]);
  } else {
    throw ValueError("detector output must have two or three dimensions");
  }
  // Guards the pointer arithmetic below, which relies on the shape alone.
  if (output.data.size() < rows * cols) throw ValueError("detector output is shorter than its shape");

  const float fw = static_cast<float>(image_width), fh = static_cast<float>(image_height);
  const double dw = image_width, dh = image_height;
  // Limits a coordinate to 0..upper. The second test is written so that a NaN, such as infinity
  // minus infinity, and a negative zero both come out as plain 0.
  auto clamp = [](float v, float upper) {
    v = upper < v ? upper : v;
    return v > 0.0f ? v : 0.0f;
  };

  std::vector<Box> boxes;
  std::vector<float> scores;
  // With fewer than five columns there is no score to read, and the result is empty without an
  // error.
  if (cols >= 5) {
    for (std::size_t i = 0; i < rows; ++i) {
      const float* row = output.data.data() + i * cols;
      const float cx = row[0], cy = row[1], w = row[2], h = row[3], score = row[4];
      // A NaN would pass the comparisons below and become a box of arbitrary size.
      if (std::isnan(cx) || std::isnan(cy) || std::isnan(w) || std::isnan(h) || std::isnan(score)) continue;
      // Both sides are float. A threshold of 0.7 kept as double would lie just above the float 0.7
      // and drop a score equal to it; this way a score equal to the threshold stays.
      if (score < conf_thres_) continue;
      // Calculated in double and rounded to float once at the end. A centre of 0.5 and a width of
      // 0.2 on an image 1000 pixels wide give about 400 and 600. As the fractions refer to the
      // whole image, the earlier stretching needs no separate correction.
      float x1 = static_cast<float>((static_cast<double>(cx) - static_cast<double>(w) * 0.5) * dw);
      float x2 = static_cast<float>((static_cast<double>(cx) + static_cast<double>(w) * 0.5) * dw);
      float y1 = static_cast<float>((static_cast<double>(cy) - static_cast<double>(h) * 0.5) * dh);
      float y2 = static_cast<float>((static_cast<double>(cy) + static_cast<double>(h) * 0.5) * dh);
      x1 = clamp(x1, fw);
      x2 = clamp(x2, fw);
      y1 = clamp(y1, fh);
      y2 = clamp(y2, fh);
      // Drops boxes with no area, among them those wholly outside the image, whose two edges were
      // clamped to the same border.
      if (!(x2 > x1 && y2 > y1)) continue;
      // boxes and scores grow together, so one index fits both; the loop over the nms result
      // depends on that.
      boxes.push_back({x1, y1, x2, y2});
      scores.push_back(score);
    }
  }
  std::vector<DetectionBox> result;
  if (boxes.empty()) return result;
  for (std::int64_t k : nms(boxes, scores, static_cast<double>(iou_thres_))) {
    // An index outside the list would read past both vectors, so it ends the call.
    if (k < 0 || static_cast<std::size_t>(k) >= boxes.size()) throw IndexError("list index out of range");
    const auto i = static_cast<std::size_t>(k);
    result.push_back({boxes[i], scores[i]});
  }
  return result;
}

// ---- ONNX Runtime classes -------------------------------------------------------------------

vt_anpr_detector_v17_cpu::vt_anpr_detector_v17_cpu(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres,
                                                   DetectorOptions options)
    : vt_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres,
                                std::move(options)) {
  // The subclass is the current type by now, so load reaches this class's _initialize_backend.
  load();
}
void vt_anpr_detector_v17_cpu::_initialize_backend() { create_session({kCpu}); }
ort::Tensor vt_anpr_detector_v17_cpu::_run_inference(const ort::Tensor& input) const { return session()->run(input); }

vt_anpr_detector_v17_cuda::vt_anpr_detector_v17_cuda(const std::string& resolution, const std::string& backend,
                                                     const std::string& precision, double conf_thres, double iou_thres,
                                                     DetectorOptions options)
    : vt_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres,
                                std::move(options)) {
  load();
}
// The CPU provider comes second, for the parts of the model that CUDA does not take.
void vt_anpr_detector_v17_cuda::_initialize_backend() { create_session({"CUDAExecutionProvider", kCpu}); }
ort::Tensor vt_anpr_detector_v17_cuda::_run_inference(const ort::Tensor& input) const { return session()->run(input); }

vt_anpr_detector_v17_dml::vt_anpr_detector_v17_dml(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres,
                                                   DetectorOptions options)
    : vt_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres,
                                std::move(options)) {
  load();
}
void vt_anpr_detector_v17_dml::_initialize_backend() { create_session({"DmlExecutionProvider", kCpu}); }
ort::Tensor vt_anpr_detector_v17_dml::_run_inference(const ort::Tensor& input) const { return session()->run(input); }

// ---- TensorRT class -------------------------------------------------------------------------

vt_anpr_detector_v17_trt::vt_anpr_detector_v17_trt(const std::string& resolution, const std::string& backend,
                                                   const std::string& precision, double conf_thres, double iou_thres,
                                                   DetectorOptions options)
    : vt_anpr_detector_v17_base(DeferLoad{}, resolution, backend, precision, conf_thres, iou_thres,
                                std::move(options)) {
  load();
}

// The buffers must not go while the device may still use them, so the work is left to release and
// its fixed order.
vt_anpr_detector_v17_trt::~vt_anpr_detector_v17_trt() { release(); }

// Waits for the stream first, then drops the buffers, the context before the engine it was created
// from, and the stream last. It can be called repeatedly or on a half-built object, as a missing
// stream is skipped and resetting an empty pointer does nothing.
void vt_anpr_detector_v17_trt::release() noexcept {
  try {
    if (stream_) stream_->synchronize();
  } catch (...) {
    // Nothing more can be done for work that failed on the device; the buffers go regardless.
  }
  d_input_.reset();
  d_output_.reset();
  context_.reset();
  engine_.reset();
  stream_.reset();
}

void vt_anpr_detector_v17_trt::_initialize_backend() {
  tensorrt::Runtime* runtime = platform().tensorrt.get();
  if (runtime == nullptr) throw RuntimeError("TensorRT not available");
  try {
    engine_ = runtime->deserialize_cuda_engine(model_data());
    if (!engine_) throw RuntimeError("Failed to deserialize TensorRT engine");

    // An engine whose tensors do not fit the two buffers would read or write past them.
    const std::vector<tensorrt::TensorDesc> tensors = engine_->io_tensors();
    // The expected shapes are one image of three planes at the input size, and 50 rows of five
    // values, the layout _postprocess reads.
    const std::vector<std::int64_t> input_shape{1, 3, input_height(), input_width()};
    const std::vector<std::int64_t> output_shape{1, 50, 5};
    int inputs = 0, outputs = 0;
    for (const auto& t : tensors) {
      if (t.shape != (t.is_input ? input_shape : output_shape))
        throw RuntimeError("TensorRT engine tensor " + t.name + " does not have the detector's shape");
      ++(t.is_input ? inputs : outputs);
    }
    if (inputs != 1 || outputs < 1) throw RuntimeError("TensorRT engine needs one input and an output");

    context_ = engine_->create_execution_context();
    d_input_ = runtime->allocate(static_cast<std::size_t>(input_height()) * input_width() * kInputBytesPerPixel);
    output_size_ = kOutputSize;
    d_output_ = runtime->allocate(static_cast<std::size_t>(kOutputSize) * sizeof(float));
    stream_ = runtime->create_stream();
    // A version without named tensor addresses stops binding here; inference then passes bindings.
    if (context_) {
      for (const auto& t : tensors) {
        if (!context_->set_tensor_address(t.name, t.is_input ? d_input_->address() : d_output_->address())) break;
      }
    }
  } catch (...) {
    // When a constructor throws, the destructor of that class does not run. Calling release here
    // gives up what was already made in the right order; load then turns the exception into its
    // RuntimeError.
    release();
    throw;
  }
}

ort::Tensor vt_anpr_detector_v17_trt::_run_inference(const ort::Tensor& input) const {
  // The two device buffers, the context and the stream belong to the object, so calls from several
  // threads take turns. The lock lasts until the result has been copied back.
  std::lock_guard lock(run_mutex_);
  const std::size_t input_values = static_cast<std::size_t>(input_height()) * input_width() * 3;
  // The copy below goes by the tensor's length, so a tensor of another size must not reach the
  // device buffer.
  if (input.data.size() != input_values) throw ValueError("input tensor does not match the detector's input size");
  ort::Tensor output;
  output.shape = {1, 50, 5};
  output.data.resize(static_cast<std::size_t>(kOutputSize));
  stream_->copy_to_device(*d_input_, input.data.data(), input.data.size() * sizeof(float));
  const std::vector<std::uint64_t> bindings{d_input_->address(), d_output_->address()};
  const std::uint64_t stream = stream_->handle();
  // The calls are tried from the newest to the oldest, and the first that reports success ends the
  // chain. Without a context none is tried and the call fails below.
  bool ran = context_ && (context_->execute_async_v3(stream) || context_->execute_async_v2(bindings, stream) ||
                          context_->execute_async(1, bindings, stream));
  if (!ran) throw RuntimeError("Failed to execute TensorRT inference - no compatible API found");
  stream_->copy_to_host(output.data.data(), *d_output_, output.data.size() * sizeof(float));
  // The launch and the copies are queued on the stream, so the output may be read only after this
  // wait.
  stream_->synchronize();
  return output;
}

// ---- Factory --------------------------------------------------------------------------------

std::unique_ptr<vt_anpr_detector_v17_base> vt_anpr_detector_v17(const std::string& model_name,
                                                                const std::string& backend, const Threshold& conf_thres,
                                                                const Threshold& iou_thres, DetectorOptions options) {
  const int verbose = console::verbose_level();
  std::string name = model_name;
  // Drops one leading "v17_" for the check alone; messages and the parser keep the caller's
  // spelling.
  if (name.rfind("v17_", 0) == 0) name.erase(0, 4);
  if (name != "320p_fp32" && name != "640p_fp32") throw ValueError("Invalid model: " + model_name);
  auto parsed = parse_v17_model_string(model_name);
  if (!parsed) throw ValueError("Invalid v17 model name: " + model_name);
  const auto& [resolution, precision] = *parsed;

  // Fixed here and passed on in the options, so that the constructor decides on the same platform
  // as this function.
  if (!options.platform) options.platform = default_detector_platform();
  const std::string resolved = get_best_backend(backend, *options.platform);
  // Shows the backend after the choice, so a request for a missing "cuda" is reported as "CPU".
  if (verbose >= 1) {
    print_detector("Initializing Vantoria ANPR Detector v17");
    print_detector("Model: " + model_name);
    print_detector("Backend: " + upper_ascii(resolved));
    print_detector("Precision: " + precision);
    print_detector("Confidence threshold: " + conf_thres.text);
    print_detector("IoU threshold: " + iou_thres.text);
  }
  // The values are taken out of the thresholds here; their texts were needed for the messages
  // alone.
  const double conf = conf_thres.value, iou = iou_thres.value;
  if (resolved == "trt")
    return std::make_unique<vt_anpr_detector_v17_trt>(resolution, resolved, precision, conf, iou, std::move(options));
  if (resolved == "cuda")
    return std::make_unique<vt_anpr_detector_v17_cuda>(resolution, resolved, precision, conf, iou, std::move(options));
  if (resolved == "dml")
    return std::make_unique<vt_anpr_detector_v17_dml>(resolution, resolved, precision, conf, iou, std::move(options));
  // Takes whatever has no class of its own above: "cpu", and also "trt_onnx".
  return std::make_unique<vt_anpr_detector_v17_cpu>(resolution, resolved, precision, conf, iou, std::move(options));
}

}  // namespace vantoria::recognition
