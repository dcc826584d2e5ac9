/*
 * Publishes the server's configuration functions to Python as the submodule server_config. Python
 * values going in are checked and turned into ordered JSON or paths first, so the native functions
 * see no Python objects; trees coming out pass through to_python. Bad types, NUL bytes and
 * oversized integers therefore raise before anything is written. The Registration object at the
 * end hands bind to the registry, which supplies the parent module.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "common/errors.hpp"
#include "config/api_token.hpp"
#include "config/env_file.hpp"
#include "config/paths.hpp"
#include "config/server_config.hpp"
#include "convert.hpp"
#include "pyjson.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

using json = nlohmann::ordered_json;
using OptPath = std::optional<std::filesystem::path>;

json tree_from(py::handle v, int depth = 0) {
  // The top value has depth 0, so 256 levels below it pass and the next one throws. A list that
  // contains itself ends here instead of exhausting the stack.
  if (depth > 256) throw ValueError("configuration tree nested too deeply");
  if (v.is_none()) return nullptr;
  // True and False are ints to Python as well, so this test must come before PyLong_Check or True
  // would be stored as 1.
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // The flag is set without a Python exception: 2**63 - 1 is stored, 2**63 is refused.
    if (overflow) throw OverflowError("integer too large for the configuration tree");
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  if (PyUnicode_Check(v.ptr())) return text_from_python(v);
  if (PyBytes_Check(v.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v.ptr()));
    return json::binary(std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(v.ptr())));
  }
  if (PyDict_Check(v.ptr())) {
    json out = json::object();
    for (auto [k, item] : py::reinterpret_borrow<py::dict>(v)) {
      if (!PyUnicode_Check(k.ptr())) throw TypeError("configuration keys must be text");
      out[text_from_python(k)] = tree_from(item, depth + 1);
    }
    return out;
  }
  // Both become a JSON array, so the tree no longer tells a tuple from a list.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    json out = json::array();
    for (auto item : v) out.push_back(tree_from(item, depth + 1));
    return out;
  }
  throw TypeError(std::string("cannot store a value of type '") + Py_TYPE(v.ptr())->tp_name + "' in the configuration");
}

// Path arguments as every path API takes them: a NUL byte is a ValueError, not a failed overload.
OptPath optional_path(const py::object& p) {
  if (p.is_none()) return std::nullopt;
  return std::filesystem::path(path_argument(p));
}

void bind(py::module_& native) {
  auto m = native.def_submodule("server_config", "Data home, server configuration, environment file, API token");
  m.def("get_anpr_home", &config::get_anpr_home);
  m.def("get_config_dir", &config::get_config_dir);
  m.def("get_credentials_file", &config::get_credentials_file);
  m.def("get_api_token_path", &config::get_api_token_path);

  m.def("get_default_config", [] { return to_python(config::get_default_config()); });
  m.def(
      "load_config", [](const py::object& p) { return to_python(config::load_config(optional_path(p))); },
      py::arg("config_path") = py::none());
  m.def(
      "save_config",
      [](const py::object& cfg, const py::object& p) { return config::save_config(tree_from(cfg), optional_path(p)); },
      py::arg("config"), py::arg("config_path") = py::none());
  m.def(
      "update_config",
      [](const py::object& changes, const py::object& p) {
        // Both arguments are converted before the call, so an unsupported value deep in changes
        // raises before update_config starts.
        return config::update_config(tree_from(changes), optional_path(p));
      },
      py::arg("changes"), py::arg("config_path") = py::none());
  m.def("save_default_config", &config::save_default_config);

  m.def(
      "read_env_file",
      [](const py::object& p) { return to_python(config::read_env_file(std::filesystem::path(path_argument(p)))); },
      py::arg("path"));
  m.def(
      "write_env_values",
      [](const py::object& path, const py::dict& updates) {
        // The whole dict is checked and copied before the write, so a bad last entry raises with
        // no earlier entry written.
        json u = json::object();
        for (auto [k, v] : updates) {
          if (!PyUnicode_Check(k.ptr())) throw TypeError("environment file keys must be text");
          if (!v.is_none() && !PyUnicode_Check(v.ptr()))
            throw TypeError("environment file values must be text or None");
          // None stays a JSON null, distinct from an empty text.
          u[text_from_python(k)] = v.is_none() ? json(nullptr) : json(text_from_python(v));
        }
        config::write_env_values(std::filesystem::path(path_argument(path)), u);
        // The caller gets back its own path object, with its type unchanged.
        return path;
      },
      py::arg("path"), py::arg("updates"));
  m.def("load_credentials", [] { return to_python(config::load_credentials()); });

  m.def("ensure_api_token", &config::ensure_api_token, py::arg("rotate") = false);
  m.def("local_api_token", &config::local_api_token);
}

const Registration reg("40_server_config", &bind);

}  // namespace
}  // namespace vantoria::bindings
