#pragma once

// Conversion between Python values and the ordered JSON records that cross the core's modules.

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace vantoria::bindings {

// dict (insertion order kept), list/tuple, str, bool, int, float, None, numpy scalars and arrays.
// Anything else is a TypeError.
nlohmann::ordered_json from_python(pybind11::handle value);

pybind11::object to_python(const nlohmann::ordered_json& value);

}  // namespace vantoria::bindings
