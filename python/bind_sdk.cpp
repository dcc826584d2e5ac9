// The recognition pipeline for Python callers: the system's own detector, reader and clients run
// natively without the GIL; a host script's own objects are called through small adapters that
// take the GIL only for the call into Python.

#include <pybind11/numpy.h>

#include "common/errors.hpp"
#include "enrichment/client.hpp"
#include "pyjson.hpp"
#include "recognition/pipeline.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using nlohmann::ordered_json;
using recognition::Reading;

// A cv::Mat over the pixels of an 8-bit H x W x 3 array; `owner` keeps them alive.
struct Frame {
  py::object owner;
  cv::Mat mat;
  bool present = false;
};

Frame frame_of(py::handle image) {
  Frame f;
  if (image.is_none()) return f;
  auto arr = py::array_t<std::uint8_t, py::array::c_style>::ensure(image);
  if (!arr || arr.ndim() != 3 || arr.shape(2) != 3) return f;
  f.owner = arr;
  f.mat = cv::Mat(static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)), CV_8UC3,
                  const_cast<std::uint8_t*>(arr.data()));
  f.present = true;
  return f;
}

py::array array_of(const cv::Mat& m) {
  py::array_t<std::uint8_t> out({m.rows, m.cols, 3});
  auto* dst = out.mutable_data();
  for (int r = 0; r < m.rows; ++r)
    std::memcpy(dst + static_cast<std::size_t>(r) * m.cols * 3, m.ptr(r), static_cast<std::size_t>(m.cols) * 3);
  return out;
}

Reading reading_of(py::handle answer) {
  py::gil_scoped_acquire gil;
  py::object seq = py::reinterpret_borrow<py::object>(answer);
  return {from_python(seq[py::int_(0)]), from_python(seq[py::int_(1)])};
}

class PyDetector : public recognition::DetectorRole {
 public:
  PyDetector(py::handle obj, py::handle image) : obj_(obj), image_(image) {}
  ordered_json detect(const cv::Mat*) override {
    py::gil_scoped_acquire gil;
    return from_python(obj_.attr("detector")(image_));
  }

 private:
  py::handle obj_, image_;
};

class PyReader : public recognition::ReaderRole {
 public:
  explicit PyReader(py::handle obj) : obj_(obj) {
    std::string name = py::str(py::type::handle_of(obj).attr("__name__"));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    batch_ = name.find("v14") != std::string::npos;
  }
  bool is_batch() const override { return batch_; }
  Reading predict(const cv::Mat& image) override {
    py::gil_scoped_acquire gil;
    // The crop keeps the frame's channel order; the image object only carries it.
    py::object pil = py::module_::import("PIL.Image").attr("fromarray")(array_of(image));
    if (pil.attr("mode").cast<std::string>() != "RGB") pil = pil.attr("convert")("RGB");
    py::object answer = obj_.attr("predict")(pil);
    return reading_of(answer);
  }
  std::vector<Reading> predict_batch(const std::vector<cv::Mat>& crops) override {
    py::gil_scoped_acquire gil;
    py::list list;
    for (const auto& c : crops) list.append(array_of(c));
    py::object answers = obj_.attr("predict")(list);
    std::vector<Reading> out;
    for (auto a : answers) out.push_back(reading_of(a));
    return out;
  }

 private:
  py::handle obj_;
  bool batch_ = false;
};

class PyClient : public enrichment::EnrichmentClient {
 public:
  PyClient(py::handle obj, py::handle image) : obj_(obj), image_(image) {}
  ordered_json enrich(const cv::Mat&, const ordered_json& items) override {
    py::gil_scoped_acquire gil;
    try {
      return from_python(obj_.attr("enrich")(image_, to_python(items)));
    } catch (py::error_already_set& e) {
      std::string name = py::str(e.type().attr("__name__"));
      std::string message = py::str(e.value());
      throw Error(ErrorKind::Runtime, message, name);
    }
  }

 private:
  py::handle obj_, image_;
};

struct Roles {
  std::unique_ptr<recognition::DetectorRole> own_detector;
  std::unique_ptr<recognition::ReaderRole> own_reader;
  std::unique_ptr<enrichment::EnrichmentClient> own_client;
  recognition::DetectorRole* detector = nullptr;
  recognition::ReaderRole* reader = nullptr;
  enrichment::EnrichmentClient* client = nullptr;
};

Roles roles_of(py::handle d, py::handle r, py::handle image, py::handle c) {
  Roles roles;
  if (!d.is_none()) {
    roles.detector = native_detector(d);
    if (!roles.detector) roles.detector = (roles.own_detector = std::make_unique<PyDetector>(d, image)).get();
  }
  if (!r.is_none()) {
    roles.reader = native_reader(r);
    if (!roles.reader) roles.reader = (roles.own_reader = std::make_unique<PyReader>(r)).get();
  }
  if (!c.is_none()) {
    roles.client = native_client(c);
    if (!roles.client) roles.client = (roles.own_client = std::make_unique<PyClient>(c, image)).get();
  }
  return roles;
}

py::object run(py::object d, py::object r, py::object image, py::object c) {
  Frame frame = frame_of(image);
  if (!image.is_none() && !frame.present && d.is_none() && native_reader(r))
    throw TypeError("the image must be an 8-bit H x W x 3 array");
  Roles roles = roles_of(d, r, image, c);
  ordered_json out;
  {
    py::gil_scoped_release nogil;
    out = recognition::run_pipeline(roles.detector, roles.reader, frame.present ? &frame.mat : nullptr, roles.client);
  }
  return to_python(out);
}

void bind(py::module_& native) {
  auto m = native.def_submodule("sdk", "Recognition pipeline");
  m.def("run_pipeline", &run, py::arg("anpr_d"), py::arg("anpr_r"), py::arg("img"), py::arg("mmc"));
  m.def("enrich_mmc", [](py::object client, py::object image, py::dict output) {
    Frame frame = frame_of(image);
    if (!frame.present) throw TypeError("the frame must be an 8-bit H x W x 3 array");
    Roles roles = roles_of(py::none(), py::none(), image, client);
    ordered_json record = from_python(output);
    {
      py::gil_scoped_release nogil;
      recognition::enrich_mmc(*roles.client, frame.mat, record);
    }
    return to_python(record);
  });
  m.def("load_image", [](py::object path) {
    if (!PyUnicode_Check(path.ptr())) throw ValueError("Failed to load image");
    std::string p = path.cast<std::string>();
    cv::Mat bgr;
    {
      py::gil_scoped_release nogil;
      bgr = recognition::load_image_for_pipeline(p);
    }
    return array_of(bgr);
  });
}

const Registration reg("50_sdk", &bind);

}  // namespace
}  // namespace vantoria::bindings
