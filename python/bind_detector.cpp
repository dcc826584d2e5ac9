// The plate detector for Python callers: factory, classes, HAS_TENSORRT. Loading and detection
// run without the GIL.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdio>

#include "common/errors.hpp"
#include "convert.hpp"
#include "recognition/detector.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using namespace recognition;

// A threshold keeps its value and the text Python prints for it (0.25, 1, True). Anything float()
// accepts without parsing text is a number here; the rest is the TypeError Python gives.
Threshold threshold_argument(py::handle value) {
  double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a legal result and the error signal, so the pending Python error decides which it
  // is.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return Threshold(v, py::str(value).cast<std::string>());
}

py::list boxes_to_python(const std::vector<DetectionBox>& boxes) {
  py::list out;
  for (const auto& b : boxes) {
    py::dict d;
    py::list bbox;
    // Widening to double shows the float's exact value: a score or side of 0.9f reads as
    // 0.8999999761581421 in Python.
    for (float v : b.bbox) bbox.append(static_cast<double>(v));
    d["bbox"] = bbox;
    d["score"] = static_cast<double>(b.score);
    d["class"] = "license_plate";
    out.append(d);
  }
  return out;
}

py::list detect(const vt_anpr_detector_v17_base& self, py::handle image) {
  // Tested before the image, so an unready detector raises even when the image is None.
  if (!self.initialized()) throw RuntimeError("Detector not initialized");
  if (image.is_none()) return py::list();
  py::module_ np = py::module_::import("numpy");
  // Nested lists are accepted as well as arrays, and a copy is made only when the memory is not
  // already contiguous.
  py::array arr = np.attr("ascontiguousarray")(np.attr("asarray")(image));
  // The dimension count must be tested first, as shape(2) throws on an array with fewer than
  // three. A list of plain Python ints arrives with a wider integer type and is refused.
  if (arr.ndim() != 3 || arr.shape(2) != 3 || !arr.dtype().is(py::dtype::of<std::uint8_t>()))
    throw ValueError("image must be an 8-bit array of height x width x 3, got " + std::to_string(arr.ndim()) +
                     " dimensions of " + py::str(arr.dtype()).cast<std::string>());
  // The pixels are only read; a read-only array is fine.
  const auto pixels = Pixels::ensure(arr);
  const cv::Mat mat = mat_over(pixels);
  std::vector<DetectionBox> boxes;
  {
    // Only C++ values are used in this block. It closes before boxes_to_python, which creates
    // Python objects and so needs the GIL, while arr and pixels stay in scope and keep the pixel
    // memory alive.
    py::gil_scoped_release nogil;
    boxes = self.detector(mat);
  }
  return boxes_to_python(boxes);
}

// The classes' own constructor: resolution, backend, precision and the two thresholds.
template <class Detector, class... Bases>
py::class_<Detector, Bases...>& with_init(py::class_<Detector, Bases...>& cls) {
  return cls.def(py::init([](const std::string& resolution, py::object backend, py::object precision, py::object conf,
                             py::object iou) {
                   // An explicit None gives an empty backend, whereas leaving the argument out
                   // gives "auto"; for precision both give "auto".
                   std::string b = backend.is_none() ? std::string() : text_argument(backend, "backend");
                   std::string p = precision.is_none() ? std::string("auto") : text_argument(precision, "precision");
                   // Only the numbers go to the constructor here; the factory function below
                   // passes the whole Threshold, with its text.
                   double c = threshold_argument(conf).value, i = threshold_argument(iou).value;
                   // Every Python argument has been converted by now, so loading can run while
                   // other Python threads continue.
                   py::gil_scoped_release nogil;
                   return std::make_unique<Detector>(resolution, b, p, c, i);
                 }),
                 py::arg("resolution"), py::arg("backend") = "auto", py::arg("precision") = "auto",
                 py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5);
}

template <class Detector>
void bind_subclass(py::module_& m, const char* name) {
  // Naming the base gives each subclass its detector method and backend property, and makes it
  // pass the isinstance test used for native detectors.
  py::class_<Detector, vt_anpr_detector_v17_base> cls(m, name);
  with_init(cls);
}

void bind(py::module_& native) {
  auto m = native.def_submodule("vantoria_anpr_d_v17", "Plate detector");

  // The base has to be registered before the subclasses, because pybind11 refuses a class whose
  // base it does not know yet.
  py::class_<vt_anpr_detector_v17_base> base(m, "vt_anpr_detector_v17_base");
  with_init(base)
      .def("detector", &detect, py::arg("image"))
      .def_property_readonly("backend", &vt_anpr_detector_v17_base::backend);
  bind_subclass<vt_anpr_detector_v17_cpu>(m, "vt_anpr_detector_v17_cpu");
  bind_subclass<vt_anpr_detector_v17_cuda>(m, "vt_anpr_detector_v17_cuda");
  bind_subclass<vt_anpr_detector_v17_dml>(m, "vt_anpr_detector_v17_dml");
  bind_subclass<vt_anpr_detector_v17_trt>(m, "vt_anpr_detector_v17_trt");

  m.def(
      "vt_anpr_detector_v17",
      [](py::object model_name, py::object backend, py::object conf, py::object iou, py::object threads) {
        std::string name = text_argument(model_name, "model_name");
        std::string b = backend.is_none() ? std::string() : text_argument(backend, "backend");
        Threshold c = threshold_argument(conf), i = threshold_argument(iou);
        DetectorOptions options;
        options.intra_op_threads = intra_op_threads_argument(threads);
        py::gil_scoped_release nogil;
        return vt_anpr_detector_v17(name, b, c, i, std::move(options));
      },
      py::arg("model_name"), py::arg("backend") = "auto", py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5,
      py::kw_only(), py::arg("intra_op_threads") = py::none());

  // Evaluated once, when the module is bound; Python sees a plain bool that does not change later.
  m.attr("HAS_TENSORRT") = py::bool_(HAS_TENSORRT());

  // The pipeline calls a detector of ours natively, without the GIL.
  register_native_detector([](py::handle object) -> DetectorRole* {
    // Null means the object is not one of these detectors. Python subclasses pass the test too,
    // and the pointer returned is borrowed, so the Python object must outlive its use.
    if (!py::isinstance<vt_anpr_detector_v17_base>(object)) return nullptr;
    return object.cast<vt_anpr_detector_v17_base*>();
  });
}

const Registration reg("20_detector", &bind);

}  // namespace
}  // namespace vantoria::bindings
