#pragma once

// Each binding file registers itself here, so adding a submodule touches no shared file.
// Binders run in the order of their keys when the extension loads.

#include <pybind11/pybind11.h>

namespace vantoria::bindings {

using Binder = void (*)(pybind11::module_& native);

struct Registration {
  Registration(const char* order_key, Binder binder);
};

void bind_all(pybind11::module_& native);

// Releases the GIL around native work that needs no Python object.
using release_gil = pybind11::gil_scoped_release;

}  // namespace vantoria::bindings
