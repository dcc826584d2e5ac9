#pragma once

// The conversions every binding file shares: texts, image arrays and image objects. Used with the
// GIL held.

#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <opencv2/core.hpp>

namespace vantoria::bindings {

// The name of a value's type, as Python's own messages give it.
std::string type_name(pybind11::handle value);

// A typed text argument: anything but str (bytes and None included) is the TypeError a typed
// argument gives.
std::string text_argument(pybind11::handle value, const char* name);

// str to UTF-8, lone surrogates back to the bytes they stand for (surrogateescape), so a text that
// came from a file name or the environment crosses unchanged.
std::string text_from_python(pybind11::handle text);

// UTF-8 text to str; bytes that are not UTF-8 become lone surrogates, as Python's
// surrogateescape gives them, so no text is lost or refused on the way.
pybind11::str text_to_python(std::string_view text);

using Pixels = pybind11::array_t<std::uint8_t, pybind11::array::c_style>;

// A Mat over the memory of an 8-bit array: H x W, or H x W x C with C from 1 to 4. Nothing is
// copied: the array must outlive the Mat.
cv::Mat mat_over(const Pixels& pixels);

// An 8-bit H x W x 3 array-like, copied with its channels in their order (frame_of) or reversed
// (bgr_from_rgb). Fewer dimensions are the IndexError that indexing its channels gives.
cv::Mat frame_of(pybind11::handle image);
cv::Mat bgr_from_rgb(pybind11::handle image);

// An image object (the imaging library's, with `mode` and `convert`) as blue-green-red pixels,
// converted to RGB by its own library first when it is in another mode; the caller's object is
// left alone.
cv::Mat bgr_from_image_object(pybind11::handle image);

// Three-channel 8-bit pixels as a new H x W x 3 array.
pybind11::array array_of(const cv::Mat& pixels);

}  // namespace vantoria::bindings
