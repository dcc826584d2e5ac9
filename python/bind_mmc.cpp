// The cloud enrichment client for Python callers. Images arrive as encoded bytes, image objects
// (anything with `save`) or arrays (anything with `shape`); the exchange runs without the GIL.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "convert.hpp"
#include "enrichment/cloud_client.hpp"
#include "pyjson.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using enrichment::CloudImage;
using enrichment::vt_anpr_mmc;
using nlohmann::ordered_json;

std::optional<std::string> text_or_none(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // Nothing is converted: 5 raises a TypeError naming the argument instead of becoming "5".
  if (!PyUnicode_Check(value.ptr()))
    throw TypeError(std::string(name) + " must be str or None, not " + type_name(value));
  return value.cast<std::string>();
}

// int() of the value (fractions truncated toward zero), kept within a range that fits an int.
int whole_number(const py::object& value) {
  // For example 7.9 gives 7, -50 gives -1 and 5000000 gives 1000000. A number too large for long
  // long fails in this cast, before the clamp can apply.
  long long t = py::int_(value).cast<long long>();
  return static_cast<int>(std::clamp<long long>(t, -1, 1'000'000));
}

// An array: three channels are blue-green-red; other layouts keep their order, as the imaging
// library reads them (grey, grey + alpha, RGBA). Other element types go through that library.
CloudImage pixels_of_array(const py::object& obj) {
  py::object np = py::module_::import("numpy");
  py::array arr = np.attr("asarray")(obj);
  const bool u8 = arr.dtype().is(py::dtype::of<std::uint8_t>());
  // Grey arrays and those with two to four channels are handled here without the imaging library.
  // A height x width x 1 array does not match and takes the route below.
  if (u8 && (arr.ndim() == 2 || (arr.ndim() == 3 && arr.shape(2) >= 2 && arr.shape(2) <= 4))) {
    auto c = Pixels::ensure(arr);
    // ensure gives a null object when the conversion fails, and the empty CloudImage returned then
    // means no image.
    if (!c) return {};
    const cv::Mat view = mat_over(c);
    const int channels = view.channels();
    cv::Mat out;
    if (channels == 1 || channels == 3) {
      // The result outlives the array it was read from, so it needs pixels of its own.
      out = view.clone();
    } else if (channels == 4) {
      // Swaps red and blue and drops the alpha channel in one step.
      cv::cvtColor(view, out, cv::COLOR_RGBA2BGR);
    } else {
      // Two channels are grey and alpha; only the grey one is kept.
      cv::extractChannel(view, out, 0);
    }
    return out;
  }
  py::object any = arr;
  if (arr.ndim() == 3 && arr.shape(2) == 3) {
    // Builds any[..., ::-1], which turns blue-green-red into red-green-blue, the order fromarray
    // expects for three channels.
    py::object reversed = py::module_::import("builtins").attr("slice")(py::none(), py::none(), -1);
    any = any[py::make_tuple(py::ellipsis(), reversed)];
  }
  py::object pil = py::module_::import("PIL.Image").attr("fromarray")(any);
  return bgr_from_image_object(pil);
}

// The image kinds in the order they are recognised; anything else, or a conversion that fails,
// is no image.
CloudImage image_of(const py::object& image) {
  // Encoded bytes are passed on as they are, without decoding, so damaged data is not noticed
  // here.
  if (PyBytes_Check(image.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(image.ptr(), &data, &size);
    // The explicit size keeps zero bytes inside the encoded image, where a C string would end at
    // the first one.
    return std::string(data, static_cast<std::size_t>(size));
  }
  try {
    // An object with both attributes counts as an image object, because save is tested first.
    // Exceptions from either conversion are dropped, and the caller sees only the empty result.
    if (py::hasattr(image, "save")) return bgr_from_image_object(image);
    if (py::hasattr(image, "shape")) return pixels_of_array(image);
  } catch (const py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return {};
}

ordered_json items_of(const py::object& anpr_results, bool none_allowed) {
  if (anpr_results.is_none() && none_allowed) return ordered_json();
  // A tuple is refused although it is a sequence. With none_allowed, None has already returned as
  // a JSON null.
  if (!PyList_Check(anpr_results.ptr()))
    throw TypeError(std::string("anpr_results must be list") + (none_allowed ? " or None" : "") + ", not " +
                    type_name(anpr_results));
  return from_python(anpr_results);
}

py::bytes as_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

std::unique_ptr<vt_anpr_mmc> make(const py::object& user_name, const py::object& signature,
                                  const py::object& mmc_secret) {
  // The checks run in argument order, so the first wrong one is the one reported. Passing None for
  // the secret gives no value, while leaving it out gives an empty text.
  auto user = text_or_none(user_name, "user_name");
  auto sig = text_or_none(signature, "signature");
  auto secret = text_or_none(mmc_secret, "mmc_secret");
  return std::make_unique<vt_anpr_mmc>(user, sig, secret);
}

py::object enrich(const vt_anpr_mmc& self, const py::object& image, const py::object& anpr_results,
                  const py::object& timeout) {
  // Called only for its TypeError: a value that is neither None nor a list cannot return from it.
  // This keeps a wrong type apart from an empty list, which is a ValueError.
  if (!anpr_results.is_none() && !PyList_Check(anpr_results.ptr())) items_of(anpr_results, true);
  if (anpr_results.is_none() || PyList_Size(anpr_results.ptr()) == 0) throw ValueError("Empty ANPR results");
  const int seconds = whole_number(timeout);
  CloudImage img = image_of(image);
  // Reached for unknown kinds as well as for conversions that failed inside image_of.
  if (std::holds_alternative<std::monostate>(img)) throw ValueError("Invalid image");
  // Converted only after the cheaper refusals above. The JSON copy also lets the exchange run
  // without touching the caller's list.
  ordered_json items = items_of(anpr_results, false);
  ordered_json reply;
  {
    // The GIL is given up for the exchange alone and is back before to_python builds the reply,
    // also when enrich throws.
    py::gil_scoped_release nogil;
    reply = self.enrich(img, items, seconds);
  }
  return to_python(reply);
}

void bind(py::module_& native) {
  auto m = native.def_submodule("vantoria_anpr_mmc", "Cloud vehicle-attribute client");

  py::class_<vt_anpr_mmc>(m, "vt_anpr_mmc")
      .def(py::init(&make), py::arg("user_name"), py::arg("signature"), py::arg("mmc_secret") = "")
      .def("enrich", &enrich, py::arg("image"), py::arg("anpr_results"), py::arg("timeout") = 10)
      .def(
          "status",
          [](const vt_anpr_mmc& self, const py::object& timeout) {
            const int seconds = whole_number(timeout);
            ordered_json record;
            {
              py::gil_scoped_release nogil;
              record = self.status(seconds);
            }
            return to_python(record);
          },
          py::arg("timeout") = 10)
      .def(
          "_post_mmc_anpr",
          [](const vt_anpr_mmc& self, const py::object& img_bytes, const py::object& anpr_results,
             const py::object& timeout) {
            // Stricter than enrich about the image, which must already be encoded, but an empty
            // result list is accepted here and passed on.
            if (!PyBytes_Check(img_bytes.ptr()))
              throw TypeError("img_bytes must be bytes, not " + type_name(img_bytes));
            std::string bytes = img_bytes.cast<std::string>();
            ordered_json items = items_of(anpr_results, false);
            const int seconds = whole_number(timeout);
            ordered_json reply;
            {
              py::gil_scoped_release nogil;
              reply = self.post_mmc_anpr(bytes, items, seconds);
            }
            return to_python(reply);
          },
          py::arg("img_bytes"), py::arg("anpr_results"), py::arg("timeout"))
      .def(
          "_to_jpeg_bytes",
          [](const vt_anpr_mmc&, const py::object& image) {
            // An unrecognised image is not refused at this point; the empty alternative goes on to
            // to_jpeg_bytes.
            CloudImage img = image_of(image);
            std::string out;
            {
              py::gil_scoped_release nogil;
              out = enrichment::to_jpeg_bytes(img);
            }
            return as_bytes(out);
          },
          py::arg("image"))
      .def(
          "_jpeg_encode",
          [](const vt_anpr_mmc&, const py::object& pil_img, const py::object& quality) {
            const int q = whole_number(quality);
            cv::Mat pixels;
            try {
              pixels = bgr_from_image_object(pil_img);
            } catch (const Error&) {
              // Only the project's own Error is turned into a ValueError; an exception raised by
              // Python code during the conversion passes through unchanged.
              throw ValueError("the image has no RGB pixels");
            }
            std::string out;
            {
              py::gil_scoped_release nogil;
              out = enrichment::jpeg_encode(pixels, q);
            }
            return as_bytes(out);
          },
          py::arg("pil_img"), py::arg("quality"))
      .def_property_readonly("_user", &vt_anpr_mmc::user)
      .def_property_readonly("_sig", &vt_anpr_mmc::signature)
      .def_property_readonly("_mmc_secret",
                             [](const vt_anpr_mmc& self) -> py::object {
                               // An absent secret reads as None, so Python can tell it from an
                               // empty one.
                               if (!self.mmc_secret()) return py::none();
                               return py::str(*self.mmc_secret());
                             })
      .def_property_readonly("_url", &vt_anpr_mmc::url)
      .def_property_readonly("_hdr", &vt_anpr_mmc::header_name);

  m.def(
      "_create_mmc_trusted",
      [](const py::object& user_name, const py::object& signature, const py::object& mmc_secret) {
        // The same three checks as in make, repeated because this function returns what
        // create_mmc_trusted builds rather than going through the class constructor.
        auto user = text_or_none(user_name, "user_name");
        auto sig = text_or_none(signature, "signature");
        auto secret = text_or_none(mmc_secret, "mmc_secret");
        return enrichment::create_mmc_trusted(user, sig, secret);
      },
      py::arg("user_name"), py::arg("signature"), py::arg("mmc_secret") = "");

  // These are copies for Python to read; assigning to them there does not change the native
  // limits.
  m.attr("_MAX_SIDE") = enrichment::MAX_SIDE;
  m.attr("_JPEG_Q_START") = enrichment::JPEG_Q_START;
  m.attr("_JPEG_Q_MIN") = enrichment::JPEG_Q_MIN;
  m.attr("_MAX_BYTES") = enrichment::MAX_BYTES;
  m.attr("_RAW_PASS_BYTES") = enrichment::RAW_PASS_BYTES;

  // The pipeline runs the system's own client natively; a host's subclass keeps its overrides.
  static py::handle cls = m.attr("vt_anpr_mmc");
  register_native_client([](py::handle object) -> enrichment::EnrichmentClient* {
    // The exact type is compared because isinstance would accept subclasses too. The static handle
    // owns no reference and relies on the registered class staying alive; being static, it needs
    // no capture and remains usable after bind returns.
    if (!py::type::handle_of(object).is(cls)) return nullptr;
    return object.cast<vt_anpr_mmc*>();
  });
}

const Registration reg("30_mmc", &bind);

}  // namespace
}  // namespace vantoria::bindings
