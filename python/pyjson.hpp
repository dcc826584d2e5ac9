#pragma once

// Conversion between Python values and the ordered JSON records that cross the core's modules.

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace vantoria::bindings {

// dict (insertion order kept), list/tuple, str, bool, int, float, None, numpy scalars and arrays.
// Anything else is a TypeError.
nlohmann::ordered_json from_python(pybind11::handle value);

pybind11::object to_python(const nlohmann::ordered_json& value);

// UTF-8 text to str; bytes that are not UTF-8 become lone surrogates, as Python's
// surrogateescape gives them, so no text is lost or refused on the way.
pybind11::str text_to_python(const std::string& text);

}  // namespace vantoria::bindings
