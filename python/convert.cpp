/*
 * Moves text and 8-bit images between Python and the C++ core. Text crosses as UTF-8 with
 * surrogate escapes in both directions. Images are first normalised to a contiguous array, then
 * viewed as a Mat without copying, and finally copied or colour-converted so that the returned Mat
 * owns its pixels. The way back copies the pixels into a new array.
 */
#include "convert.hpp"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"

namespace py = pybind11;

namespace vantoria::bindings {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

std::string text_argument(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()))
    throw TypeError(std::string("Argument '") + name + "' has incorrect type (expected str, got " + type_name(value) +
                    ")");
  return value.cast<std::string>();
}

std::string text_from_python(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  // The explicit length keeps embedded NUL bytes, and the copy must be made before the bytes
  // object is released.
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

py::str text_to_python(std::string_view text) {
  PyObject* o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

cv::Mat mat_over(const Pixels& pixels) {
  // Zero marks an unsupported number of dimensions, so the range check below refuses it too. A 480
  // x 640 array gives one channel, a 480 x 640 x 3 array gives three.
  const py::ssize_t channels = pixels.ndim() == 2 ? 1 : pixels.ndim() == 3 ? pixels.shape(2) : 0;
  if (channels < 1 || channels > 4) throw ValueError("pixels must be an H x W or H x W x C array (C from 1 to 4)");
  return cv::Mat(static_cast<int>(pixels.shape(0)), static_cast<int>(pixels.shape(1)),
                 CV_8UC(static_cast<int>(channels)), const_cast<std::uint8_t*>(pixels.data()));
}

namespace {

using CastPixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

CastPixels three_channels(py::handle image) {
  py::array arr = py::module_::import("numpy").attr("asarray")(image);
  // What reversing the channels (img[:, :, ::-1]) says of an array without a channel axis.
  if (arr.ndim() < 3)
    throw IndexError("too many indices for array: array is " + std::to_string(arr.ndim()) +
                     "-dimensional, but 3 were indexed");
  if (arr.ndim() != 3 || arr.shape(2) != 3) throw ValueError("the frame must be an H x W x 3 image array");
  auto pixels = CastPixels::ensure(arr);
  if (!pixels) {
    PyErr_Clear();
    throw TypeError("the frame must hold 8-bit values");
  }
  return pixels;
}

}  // namespace

// The temporary array lives only until the end of this statement, so the view over it has to be
// cloned here.
cv::Mat frame_of(py::handle image) { return mat_over(three_channels(image)).clone(); }

cv::Mat bgr_from_rgb(py::handle image) {
  cv::Mat bgr;
  // cvtColor allocates bgr itself, so the result does not depend on the temporary array behind the
  // source view.
  cv::cvtColor(mat_over(three_channels(image)), bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

cv::Mat bgr_from_image_object(py::handle image) {
  py::object rgb = py::reinterpret_borrow<py::object>(image);
  if (py::str(image.attr("mode")).cast<std::string>() != "RGB") rgb = image.attr("convert")("RGB");
  return bgr_from_rgb(rgb);
}

py::array array_of(const cv::Mat& pixels) {
  if (pixels.type() != CV_8UC3) throw ValueError("pixels must be 8-bit with three channels");
  py::array_t<std::uint8_t> out({pixels.rows, pixels.cols, 3});
  auto* dst = out.mutable_data();
  const auto row_bytes = static_cast<std::size_t>(pixels.cols) * 3;
  // Rows are copied one at a time because a Mat may have padding between them, while the array has
  // none. At 640 columns each row is 1920 bytes, so row 2 starts at byte 3840.
  for (int r = 0; r < pixels.rows; ++r)
    std::memcpy(dst + static_cast<std::size_t>(r) * row_bytes, pixels.ptr(r), row_bytes);
  return out;
}

}  // namespace vantoria::bindings
