/*
 * Registers a Python submodule whose v17 download functions turn their argument into text, run the
 * native download with the GIL released, and return the resulting path or paths as Python text.
 * The names of other versions stay callable but end in an error carrying one shared message, which
 * is also readable as a module attribute. The namespace-level Registration object hands bind to
 * the module's registry.
 */
#include <Python.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "convert.hpp"
#include "provisioning/models.hpp"
#include "provisioning/v17_store.hpp"
#include "pyjson.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

void bind(py::module_& native) {
  auto m = native.def_submodule("vantoria_anpr_p", "Model provisioning");

  // The name is taken as text, as str() gives it.
  m.def(
      "download_anpr_detector_v17_model",
      [](const py::object& model_name) {
        std::string name = py::str(model_name);
        std::string path;
        {
          // The inner scope ends before the path is converted, because building Python objects
          // needs the GIL back. The name is already a C++ string here.
          py::gil_scoped_release nogil;
          path = provisioning::download_anpr_detector_v17_model(name);
        }
        return text_to_python(path);  // a data home's name need not be UTF-8
      },
      py::arg("model_name"));
  m.def(
      "download_anpr_ocr_v17_model",
      [](const py::object& model_name) {
        std::string name = py::str(model_name);
        std::vector<std::string> paths;
        {
          py::gil_scoped_release nogil;
          paths = provisioning::download_anpr_ocr_v17_model(name);
        }
        py::list out;
        for (auto& path : paths) out.append(text_to_python(path));
        return out;
      },
      py::arg("model_name"));

  for (const char* name :
       {"download_anpr_detector_model", "download_anpr_ocr_model", "download_anpr_detector_v14_model",
        "download_anpr_ocr_v14_model", "download_anpr_ocr_v15_model", "download_anpr_detector_v16_model",
        "download_anpr_ocr_v16_model"}) {
    // Taking any arguments lets every call reach this message rather than fail on its signature.
    m.def(name, [](const py::args&, const py::kwargs&) { throw ValueError(provisioning::kRemovedVersionsMessage); });
  }

  m.def("v17_store_base_url", &provisioning::v17_store_base_url);
  m.attr("REMOVED_VERSIONS_MESSAGE") = provisioning::kRemovedVersionsMessage;
}

const Registration reg("20_provisioning", &bind);

}  // namespace
}  // namespace vantoria::bindings
