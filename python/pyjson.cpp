/*
 * Converts between Python values and ordered JSON, recursing through containers. Values JSON
 * cannot hold are parked in a Carrier, and the record gets a foreign value with their index, which
 * to_python exchanges for the original object. The same Carrier must therefore serve both
 * directions of a call.
 */
#include "pyjson.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "convert.hpp"

namespace py = pybind11;

namespace vantoria::bindings {

nlohmann::ordered_json Carrier::carry(py::handle value) {
  json::ForeignValue f;
  // The handle is the index the object will get from the append at the end, so nothing may be
  // added to objects_ in between.
  f.handle = objects_.size();
  f.type_name = type_name(value);
  f.truthy = PyObject_IsTrue(value.ptr()) == 1;
  // An object whose truth test raises counts as false, and its error must not stay pending for the
  // calls that follow.
  PyErr_Clear();
  if (py::isinstance(value, py::module_::import("numbers").attr("Number"))) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      f.number = d;
    }
    // number and integer are filled independently: Decimal("2.5") gives 2.5 and 2, while a NaN
    // gives a number but no integer because its conversion to int raises.
    PyObject* whole = PyNumber_Long(value.ptr());
    if (whole) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(whole, &overflow);
      if (overflow == 0 && !PyErr_Occurred()) f.integer = v;
      Py_DECREF(whole);
    }
    PyErr_Clear();
  }
  objects_.append(value);
  return json::foreign(f);
}

py::object Carrier::object(std::uint64_t handle) const { return objects_[static_cast<std::size_t>(handle)]; }

nlohmann::ordered_json from_python(py::handle value, Carrier* carrier) {
  using J = nlohmann::ordered_json;
  if (value.is_none()) return nullptr;
  // Must precede the int test, since bool is a subclass of int and True would become 1.
  if (PyBool_Check(value.ptr())) return value.cast<bool>();
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return v;
    // 2**63 overflows the signed type but fits the unsigned one and stays exact. 2**64 fits
    // neither, and like anything below -2**63 it is carried, or becomes a double when there is no
    // carrier.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
      if (!PyErr_Occurred()) return u;
      PyErr_Clear();
    }
    if (carrier) return carrier->carry(value);
    return PyLong_AsDouble(value.ptr());
  }
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (PyDict_Check(value.ptr())) {
    J out = J::object();
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      std::string key =
          PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : py::str(item.first).cast<std::string>();
      // Keys that are not str go through str(), so 1 and "1" share one entry: the later value wins
      // and the first position is kept.
      out[key] = from_python(item.second, carrier);
    }
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    J out = J::array();
    for (auto item : value) out.push_back(from_python(item, carrier));
    return out;
  }
  // numpy scalars and arrays, without importing numpy here.
  if (py::hasattr(value, "dtype")) {
    // tolist() turns an array into nested lists and a scalar into a plain Python value, which the
    // branches above then handle.
    if (py::hasattr(value, "tolist")) return from_python(value.attr("tolist")(), carrier);
  }
  if (carrier) return carrier->carry(value);
  throw TypeError("Object of type " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                  " is not JSON serializable");
}

std::string path_argument(py::handle value) {
  // os.fsencode raises its own TypeError for a value that is not str, bytes or path-like.
  std::string path = py::bytes(py::module_::import("os").attr("fsencode")(value));
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  return path;
}

py::object to_python(const nlohmann::ordered_json& value, const Carrier* carrier) {
  using J = nlohmann::ordered_json;
  switch (value.type()) {
    case J::value_t::null: return py::none();
    case J::value_t::boolean: return py::bool_(value.get<bool>());
    case J::value_t::number_integer: return py::int_(value.get<long long>());
    // Kept apart from the signed case so that values above 2**63 - 1 do not turn negative.
    case J::value_t::number_unsigned: return py::int_(value.get<unsigned long long>());
    case J::value_t::number_float: return py::float_(value.get<double>());
    case J::value_t::string: return text_to_python(value.get_ref<const std::string&>());
    case J::value_t::array: {
      py::list out;
      for (const auto& v : value) out.append(to_python(v, carrier));
      return out;
    }
    case J::value_t::object: {
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it)
        out[text_to_python(it.key())] = to_python(it.value(), carrier);
      return out;
    }
    case J::value_t::binary: {
      // Carried values and real binary data share this JSON type, so the foreign test has to come
      // first.
      if (auto f = json::as_foreign(value)) {
        if (carrier) return carrier->object(f->handle);
        throw TypeError("a carried value outlived its call");
      }
      const auto& b = value.get_binary();  // bytes read from a file (YAML's !!binary)
      return py::bytes(reinterpret_cast<const char*>(b.data()), static_cast<py::ssize_t>(b.size()));
    }
    default: return py::none();
  }
}

}  // namespace vantoria::bindings
