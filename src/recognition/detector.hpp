#pragma once

// The plate detector: model names, backend choice, the ONNX Runtime classes for the CPU, CUDA and
// DirectML providers and the TensorRT class. One detector object serves concurrent `detector`
// calls; a TensorRT detector serialises its own calls.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "recognition/onnx_runtime.hpp"
#include "recognition/pipeline.hpp"
#include "recognition/tensorrt.hpp"

namespace vantoria::recognition {

// One detected plate: x1, y1, x2, y2 in pixels of the given image, and the network's score.
struct DetectionBox {
  std::array<float, 4> bbox{};
  float score = 0.0f;
};

// {"bbox": [x1, y1, x2, y2], "score": s, "class": "license_plate"}, the floats widened to double.
nlohmann::ordered_json to_json(const DetectionBox& box);
nlohmann::ordered_json to_json(const std::vector<DetectionBox>& boxes);

// What the machine offers the detector. Tests and embedders may replace it.
struct DetectorPlatform {
  // The runtime's available execution providers; may throw (then only "cpu" is available).
  std::function<std::vector<std::string>()> available_providers;
  // HAS_TENSORRT and the runtime behind it (null when false).
  std::shared_ptr<tensorrt::Runtime> tensorrt;
  bool has_tensorrt() const { return tensorrt != nullptr; }
};

// The platform of this process: the loaded runtime's providers and the TensorRT probe, taken once.
std::shared_ptr<const DetectorPlatform> default_detector_platform();
// HAS_TENSORRT of the default platform.
bool HAS_TENSORRT();

// Settings beyond the model name, backend and thresholds.
struct DetectorOptions {
  std::shared_ptr<const DetectorPlatform> platform;  // null: the default platform
  // Local path of the verified model file for a file-name stem; null: the provisioning's download.
  std::function<std::string(const std::string& stem)> model_path;
  // Intra-op threads of the inference session; 0: ort::decide_intra_op_threads().
  int intra_op_threads = 0;
  // Whether idle session threads spin between runs (see ort::SessionOptions).
  bool allow_spinning = false;
};

// A threshold as the caller gave it: its value and its ordinary text form ("0.25", "1").
struct Threshold {
  Threshold(double v);  // NOLINT(google-explicit-constructor): numbers pass as thresholds
  Threshold(int v);     // NOLINT(google-explicit-constructor)
  Threshold(double v, std::string text) : value(v), text(std::move(text)) {}
  double value;
  std::string text;
};

// ---- Module-level helpers -------------------------------------------------------------------

// Writes ESC[92m[DETECTOR-V17] <message>ESC[0m and a line end to the console.
void print_detector(const std::string& message);
// ["cpu", then "dml", "cuda", "trt" or "trt_onnx" when available], built afresh every call.
std::vector<std::string> detect_available_backends(const DetectorPlatform& platform);
std::string get_best_backend(const std::string& requested, const DetectorPlatform& platform);
std::string get_v17_model_filename(const std::string& resolution, const std::string& backend,
                                   const std::string& precision);
// (resolution, precision), or nothing when the name does not split into exactly two parts.
std::optional<std::pair<std::string, std::string>> parse_v17_model_string(const std::string& model_name);

// ---- Detector classes -----------------------------------------------------------------------

class vt_anpr_detector_v17_base : public DetectorRole {
 public:
  // Loads the model and creates the backend; throws RuntimeError ("Model load failed (dv17)" or
  // the provisioning's refusal). Built directly, the base class always fails to load.
  vt_anpr_detector_v17_base(const std::string& resolution, const std::string& backend = "auto",
                            const std::string& precision = "auto", double conf_thres = 0.25, double iou_thres = 0.5,
                            DetectorOptions options = {});
  ~vt_anpr_detector_v17_base() override;

  // Plates of an 8-bit H x W x 3 BGR image. Safe to call from many threads at once.
  std::vector<DetectionBox> detector(const cv::Mat& image) const;
  // The pipeline's view: null image gives an empty list.
  std::vector<Detection> detect(const cv::Mat* image) override;

  const std::string& backend() const { return backend_; }
  const std::string& precision() const { return precision_; }
  const std::string& resolution() const { return resolution_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  float conf_thres() const { return conf_thres_; }
  float iou_thres() const { return iou_thres_; }
  bool initialized() const { return initialized_; }
  int verbose() const { return verbose_; }
  std::size_t model_size() const { return model_data_.size(); }
  // The inference session of the ONNX classes; null for the TensorRT class.
  const ort::Session* session() const { return session_.get(); }

  // Output rows to boxes: exposed so the arithmetic can be checked on chosen rows.
  std::vector<DetectionBox> _postprocess(const ort::Tensor& output, int image_height, int image_width) const;
  // Image to the 1 x 3 x H x W input tensor (RGB, scaled to 0..1).
  ort::Tensor _preprocess(const cv::Mat& image) const;
  void preprocess_into(const cv::Mat& image, ort::Tensor& tensor) const;

 protected:
  struct DeferLoad {};
  vt_anpr_detector_v17_base(DeferLoad, const std::string& resolution, const std::string& backend,
                            const std::string& precision, double conf_thres, double iou_thres, DetectorOptions options);
  // Called last by each concrete class's constructor, when its overrides are in place.
  void load();

  void _download_and_load_model(const std::string& stem);
  virtual void _initialize_backend();
  virtual ort::Tensor _run_inference(const ort::Tensor& input) const;
  // The ONNX classes' backend: a session with the given providers.
  void create_session(const std::vector<std::string>& providers);

  const DetectorPlatform& platform() const { return *platform_; }
  const std::vector<std::uint8_t>& model_data() const { return model_data_; }

 private:
  std::unique_ptr<ort::Session> session_;
  std::string backend_;
  std::string precision_;
  std::string resolution_;
  int input_height_ = 640;
  int input_width_ = 640;
  float conf_thres_;
  float iou_thres_;
  std::vector<std::uint8_t> model_data_;
  bool initialized_ = false;
  int verbose_ = 0;
  std::string stem_;
  DetectorOptions options_;
  std::shared_ptr<const DetectorPlatform> platform_;
};

class vt_anpr_detector_v17_cpu : public vt_anpr_detector_v17_base {
 public:
  vt_anpr_detector_v17_cpu(const std::string& resolution, const std::string& backend = "auto",
                           const std::string& precision = "auto", double conf_thres = 0.25, double iou_thres = 0.5,
                           DetectorOptions options = {});

 protected:
  void _initialize_backend() override;
  ort::Tensor _run_inference(const ort::Tensor& input) const override;
};

class vt_anpr_detector_v17_cuda : public vt_anpr_detector_v17_base {
 public:
  vt_anpr_detector_v17_cuda(const std::string& resolution, const std::string& backend = "auto",
                            const std::string& precision = "auto", double conf_thres = 0.25, double iou_thres = 0.5,
                            DetectorOptions options = {});

 protected:
  void _initialize_backend() override;
  ort::Tensor _run_inference(const ort::Tensor& input) const override;
};

class vt_anpr_detector_v17_dml : public vt_anpr_detector_v17_base {
 public:
  vt_anpr_detector_v17_dml(const std::string& resolution, const std::string& backend = "auto",
                           const std::string& precision = "auto", double conf_thres = 0.25, double iou_thres = 0.5,
                           DetectorOptions options = {});

 protected:
  void _initialize_backend() override;
  ort::Tensor _run_inference(const ort::Tensor& input) const override;
};

class vt_anpr_detector_v17_trt : public vt_anpr_detector_v17_base {
 public:
  // Bytes of the input buffer per pixel of the network input (1 x 3 values of 4 bytes), and the
  // output: 50 rows of 5 float32 values.
  static constexpr int kInputBytesPerPixel = 12;
  static constexpr int kOutputSize = 250;

  vt_anpr_detector_v17_trt(const std::string& resolution, const std::string& backend = "auto",
                           const std::string& precision = "auto", double conf_thres = 0.25, double iou_thres = 0.5,
                           DetectorOptions options = {});
  ~vt_anpr_detector_v17_trt() override;

  int output_size() const { return output_size_; }

 protected:
  void _initialize_backend() override;
  ort::Tensor _run_inference(const ort::Tensor& input) const override;

 private:
  void release() noexcept;

  std::unique_ptr<tensorrt::Engine> engine_;
  std::unique_ptr<tensorrt::ExecutionContext> context_;
  std::unique_ptr<tensorrt::DeviceBuffer> d_input_;
  std::unique_ptr<tensorrt::DeviceBuffer> d_output_;
  std::unique_ptr<tensorrt::Stream> stream_;
  std::int32_t output_size_ = 0;
  // One context, one pair of buffers and one stream: calls must not overlap.
  mutable std::mutex run_mutex_;
};

// The public factory. `model_name` is "320p_fp32" or "640p_fp32", optionally with "v17_" in front.
std::unique_ptr<vt_anpr_detector_v17_base> vt_anpr_detector_v17(const std::string& model_name,
                                                                const std::string& backend = "auto",
                                                                const Threshold& conf_thres = 0.25,
                                                                const Threshold& iou_thres = 0.5,
                                                                DetectorOptions options = {});

}  // namespace vantoria::recognition
