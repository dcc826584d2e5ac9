/*
 * Offers box overlap and non-maximum suppression to Python through a "utils" submodule. Incoming
 * arrays are checked and copied into plain boxes, the recognition code computes on those, and the
 * result is handed back to Python. A static object queues the binder, which runs when the
 * extension loads.
 */
#include <pybind11/numpy.h>

#include "common/errors.hpp"
#include "recognition/geometry.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using recognition::Box;

std::vector<Box> boxes_from(const py::array& a) {
  auto arr = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
  // The shape test must come before unchecked<2>(), whose element reads have no bounds checks.
  if (!arr || arr.ndim() != 2 || arr.shape(1) != 4) throw ValueError("boxes must be an N x 4 array");
  std::vector<Box> out(static_cast<std::size_t>(arr.shape(0)));
  auto r = arr.unchecked<2>();
  for (py::ssize_t i = 0; i < arr.shape(0); ++i)
    for (py::ssize_t j = 0; j < 4; ++j) out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = r(i, j);
  return out;
}

void bind(py::module_& native) {
  auto m = native.def_submodule("utils", "Geometry helpers");
  m.def(
      "compute_iou",
      [](py::array a, py::array b) {
        // The reshape accepts four values in any layout, so shapes (4,) and (2, 2) both become one
        // row.
        auto av = boxes_from(a.reshape({1, 4})), bv = boxes_from(b.reshape({1, 4}));
        return recognition::compute_iou(av[0], bv[0]);
      },
      py::arg("box1"), py::arg("box2"));
  m.def(
      "nms",
      [](const py::array& boxes, const py::array& scores, double iou_threshold) {
        auto bv = boxes_from(boxes);
        auto sc = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(scores);
        if (!sc || sc.ndim() != 1) throw ValueError("scores must be a one-dimensional array");
        std::vector<std::int64_t> keep;
        {
          // Only bv and the raw buffer held alive by sc are used without the GIL; the block ends
          // before the output array is created, which needs the GIL again.
          py::gil_scoped_release nogil;
          keep = recognition::nms(bv, std::span<const float>(sc.data(), static_cast<std::size_t>(sc.shape(0))),
                                  iou_threshold);
        }
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(keep.size()));
        std::copy(keep.begin(), keep.end(), out.mutable_data());
        return out;
      },
      py::arg("boxes"), py::arg("scores"), py::arg("iou_threshold"));
}

const vantoria::bindings::Registration reg("10_utils", &bind);

}  // namespace
}  // namespace vantoria::bindings
