/*
 * Exposes the plate reader to Python: numpy images are wrapped as cv::Mat, read with the GIL
 * released, and answered as tuples. The class constructor and both factory functions return the
 * same holder, a shared ReaderV17Role made by bound(), and a registered lookup hands that role to
 * native code. Python arguments are turned into C++ values first, since the constructor and
 * factories then drop the GIL for the rest of the call. Region and national-mapping helpers sit
 * beside the reader.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "convert.hpp"
#include "recognition/reader.hpp"
#include "recognition/reader_factory.hpp"
#include "recognition/reader_role.hpp"
#include "recognition/region_model.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using recognition::ReaderV17Role;
using recognition::ReadingPair;
using recognition::vt_anpr_ocr_v17_base;

// The Python class holds the reader in its pipeline role, so the recognition entries can use it
// natively.
std::shared_ptr<ReaderV17Role> bound(std::shared_ptr<vt_anpr_ocr_v17_base> reader) {
  return std::make_shared<ReaderV17Role>(std::move(reader));
}

// A numpy array as an 8-bit, three-channel image sharing its memory (copied only when the rows are
// not contiguous). The array is kept in `keep` for as long as the image is used.
cv::Mat image_from(const py::array& array, std::vector<py::array>& keep) {
  // Only uint8 passes: bool and int8 are one byte wide too, but their kinds are 'b' and 'i'. A 480
  // x 640 x 3 float32 array is refused with its shape and a type string such as <f4.
  if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
    throw TypeError("Cannot handle this data type: " + std::string(py::str(array.attr("shape"))) + ", " +
                    std::string(py::str(array.dtype().attr("str"))));
  // The dimension count is tested first because shape(2) throws an index error of its own on a
  // two-dimensional array. Grey and four-channel images both end here.
  if (array.ndim() != 3 || array.shape(2) != 3)
    throw ValueError("an image must be an 8-bit array of height x width x 3, got shape " +
                     std::string(py::str(array.attr("shape"))));
  if (array.shape(0) == 0 || array.shape(1) == 0) throw ValueError("the image is empty");
  auto contiguous = Pixels::ensure(array);
  if (!contiguous) throw py::error_already_set();
  // When ensure had to copy, this is the only reference that outlives the function. Without it the
  // Mat would point at freed pixels.
  keep.push_back(contiguous);
  return mat_over(contiguous);
}

py::tuple pair_to_python(const ReadingPair& p) { return py::make_tuple(p.first, p.second); }

// A list gives a list of tuples, and any other value is taken as a single image and gives one
// tuple. A tuple of two equal-sized images is therefore not a batch: asarray stacks it into one
// four-dimensional array, which image_from refuses.
py::object predict(const vt_anpr_ocr_v17_base& reader, const py::object& images) {
  auto numpy = py::module_::import("numpy");
  std::vector<py::array> keep;
  if (py::isinstance<py::list>(images)) {
    py::list list = images;
    py::list out;
    // An empty list is answered here, so the reader is not called with an empty batch.
    if (list.size() == 0) return out;
    std::vector<cv::Mat> mats;
    mats.reserve(list.size());
    for (const auto& item : list) {
      // List items must already be arrays; the asarray conversion below serves only a single
      // image. One bad item raises before any image in the list is read.
      if (!py::isinstance<py::array>(item))
        throw TypeError("Argument 'image' has incorrect type (expected numpy.ndarray, got " + type_name(item) + ")");
      mats.push_back(image_from(py::reinterpret_borrow<py::array>(item), keep));
    }
    std::vector<ReadingPair> pairs;
    {
      // The pixels stay valid without the GIL because keep holds a reference to each array. It is
      // declared outside this scope, so those references are dropped only once the GIL is held
      // again.
      py::gil_scoped_release nogil;
      pairs = reader.predict(mats);
    }
    for (const auto& p : pairs) out.append(pair_to_python(p));
    return out;
  }
  py::array array;
  if (py::isinstance<py::array>(images)) {
    array = py::reinterpret_borrow<py::array>(images);
  } else {
    try {
      // A nested list of plain Python integers converts without error, but to a wider integer
      // type, so image_from then raises TypeError. "Invalid input" covers only what numpy itself
      // cannot convert.
      array = numpy.attr("asarray")(images);
    } catch (const py::error_already_set&) {
      throw ValueError("Invalid input");
    }
  }
  const cv::Mat mat = image_from(array, keep);
  ReadingPair pair;
  {
    py::gil_scoped_release nogil;
    pair = reader.predict(mat);
  }
  return pair_to_python(pair);
}

py::dict mappings_to_python(const recognition::NationalMappings& mappings) {
  py::dict out;
  for (const auto& [key, list] : mappings) out[py::str(key)] = py::cast(*list);
  return out;
}

// Builds the JSON form in the dict's own order, checking types on the way so that the normalizer
// gets only lists of integers. Keys go through str(), so {1: [5], "1": [6]} becomes a single entry
// "1" holding [6].
nlohmann::ordered_json mappings_from_python(const py::handle& raw) {
  if (!PyDict_Check(raw.ptr())) throw TypeError("national_mappings must be a dict");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(raw)) {
    const std::string k = py::str(key);
    // A str is a Python sequence as well, so testing for list or tuple by type keeps "123" from
    // being walked character by character.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
      throw TypeError("national_mappings['" + k + "'] must be a list of indices");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : py::reinterpret_borrow<py::sequence>(value)) {
      // Python's bool is a subclass of int, so True passes the first test and needs the second to
      // be refused.
      if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
        throw TypeError("national_mappings['" + k + "'] holds a non-integer index");
      // The cast throws for an integer outside the signed 64-bit range, such as 2**63, instead of
      // wrapping it.
      list.push_back(item.cast<std::int64_t>());
    }
    out[k] = std::move(list);
  }
  return out;
}

void bind(py::module_& native) {
  auto m = native.def_submodule("vantoria_anpr_r_v17", "Plate reader");

  py::class_<ReaderV17Role, std::shared_ptr<ReaderV17Role>>(m, "vt_anpr_ocr_v17_base")
      .def(py::init([](const py::object& model_name, const py::object& region, const py::object& backend) {
             const std::string model = text_argument(model_name, "model_name");
             const std::string reg = text_argument(region, "region");
             const std::string back = text_argument(backend, "backend");
             // Released only after the three texts are extracted, and held again once the new
             // reader has been returned from this scope.
             py::gil_scoped_release nogil;
             return bound(std::make_shared<vt_anpr_ocr_v17_base>(model, reg, back));
           }),
           py::arg("model_name"), py::arg("region"), py::arg("backend") = "auto")
      .def(
          "predict", [](const ReaderV17Role& self, const py::object& images) { return predict(self.reader(), images); },
          py::arg("images"))
      .def(
          "set_region",
          [](const ReaderV17Role& self, const py::object& region) {
            self.reader().set_region(text_argument(region, "region"));
          },
          py::arg("region"))
      .def_property_readonly("current_region", [](const ReaderV17Role& self) { return self.reader().current_region(); })
      .def_property_readonly("available_regions",
                             [](const ReaderV17Role& self) { return self.reader().available_regions(); });
  // A null answer tells the caller that the object is not this class. Otherwise the pointer is
  // borrowed from the Python object and is valid only while that object lives.
  register_native_reader([](py::handle object) -> recognition::ReaderRole* {
    if (!py::isinstance<ReaderV17Role>(object)) return nullptr;
    return object.cast<ReaderV17Role*>();
  });

  m.def(
      "vt_anpr_ocr_v17",
      [](const py::object& model, const py::object& region, const py::object& backend, const py::object& threads) {
        const std::string mo = text_argument(model, "model_name");
        const std::string re = text_argument(region, "region");
        const std::string ba = text_argument(backend, "backend");
        recognition::ReaderOptions options;
        options.intra_op_threads = intra_op_threads_argument(threads);
        py::gil_scoped_release nogil;
        return bound(recognition::vt_anpr_ocr_v17(mo, re, ba, options));
      },
      py::arg("model"), py::arg("region"), py::arg("backend") = "auto", py::kw_only(),
      py::arg("intra_op_threads") = py::none());

  m.def(
      "print_ocr_v17", [](const py::object& message) { recognition::print_ocr_v17(py::str(message)); },
      py::arg("message"));

  // The dict is filled once, at registration, with new strings, so a script that edits it does not
  // change the native table.
  py::dict mapping;
  for (const auto& e : recognition::REGION_MAPPING)
    mapping[py::str(std::string(e.alias))] = py::str(std::string(e.token));
  m.attr("REGION_MAPPING") = mapping;

  m.def(
      "_normalize_region_token",
      [](const py::object& token) { return recognition::normalize_region_token(text_argument(token, "token")); },
      py::arg("token"));
  m.def(
      "_normalize_national_mappings",
      [](const py::object& raw) {
        return mappings_to_python(recognition::normalize_national_mappings(mappings_from_python(raw)));
      },
      py::arg("raw"));

  auto w = native.def_submodule("vantoria_anpr_r_wrapper", "Plate reader by version");
  w.def(
      "vt_anpr_ocr",
      [](const py::object& model, const py::object& region, const py::object& version, const py::object& backend,
         const py::object& threads) {
        const std::string mo = text_argument(model, "model");
        const std::string re = text_argument(region, "region");
        std::optional<std::string> ve;
        // None leaves the version absent, which differs from omitting the argument: that passes
        // "v17".
        if (!version.is_none()) ve = text_argument(version, "version");
        const std::string ba = text_argument(backend, "backend");
        recognition::ReaderOptions options;
        options.intra_op_threads = intra_op_threads_argument(threads);
        py::gil_scoped_release nogil;
        return bound(recognition::vt_anpr_ocr(mo, re, ve, ba, options));
      },
      py::arg("model"), py::arg("region"), py::arg("version") = "v17", py::arg("backend") = "auto", py::kw_only(),
      py::arg("intra_op_threads") = py::none());
}

const Registration reg("20_reader", &bind);

}  // namespace
}  // namespace vantoria::bindings
