#pragma once

// Conversion between Python values and the ordered JSON records that cross the core's modules.

#include <cstdint>

#include <pybind11/pybind11.h>
#include <nlohmann/json.hpp>

namespace vantoria::bindings {

// A host script's objects that JSON cannot hold, kept for one call while the records that hold
// them cross the core (see json::ForeignValue). Used with the GIL held.
class Carrier {
 public:
  nlohmann::ordered_json carry(pybind11::handle value);
  pybind11::object object(std::uint64_t handle) const;

 private:
  pybind11::list objects_;
};

// dict (insertion order kept), list/tuple, str, bool, int, float, None, numpy scalars and arrays.
// Anything else is carried by `carrier` when one is given, else a TypeError.
nlohmann::ordered_json from_python(pybind11::handle value, Carrier* carrier = nullptr);

// Carried values come back as the objects they were; without a carrier they are a TypeError.
pybind11::object to_python(const nlohmann::ordered_json& value, const Carrier* carrier = nullptr);

// A path argument (str, bytes or path-like) as the file system's bytes. A NUL byte is refused
// (ValueError "embedded null byte", as Python's own file functions say): the C library would
// read the name only up to it.
std::string path_argument(pybind11::handle value);

}  // namespace vantoria::bindings
