#pragma once

// Each binding file registers itself here, so adding a submodule touches no shared file.
// Binders run in the order of their keys when the extension loads.

#include <string_view>

#include <pybind11/pybind11.h>

namespace vantoria::recognition {
class DetectorRole;
class ReaderRole;
}  // namespace vantoria::recognition
namespace vantoria::enrichment {
class EnrichmentClient;
}  // namespace vantoria::enrichment

namespace vantoria::bindings {

using Binder = void (*)(pybind11::module_& native);

struct Registration {
  Registration(const char* order_key, Binder binder);
};

void bind_all(pybind11::module_& native);

// Native classes that can serve the recognition pipeline say how to reach that role from a
// Python object (null when the object is not theirs). The object outlives the call that uses it.
using DetectorGetter = recognition::DetectorRole* (*)(pybind11::handle);
using ReaderGetter = recognition::ReaderRole* (*)(pybind11::handle);
using ClientGetter = enrichment::EnrichmentClient* (*)(pybind11::handle);
void register_native_detector(DetectorGetter getter);
void register_native_reader(ReaderGetter getter);
void register_native_client(ClientGetter getter);
recognition::DetectorRole* native_detector(pybind11::handle object);
recognition::ReaderRole* native_reader(pybind11::handle object);
enrichment::EnrichmentClient* native_client(pybind11::handle object);

// Writes text through Python's sys.stdout (so it keeps its place among the host's own prints),
// or to the process's stdout before the interpreter is up. A console that cannot be written is
// ignored: it must never fail the work that prints.
void write_python_stdout(std::string_view text);

// The factories' `intra_op_threads` keyword: None gives 0 (the sessions' own choice); otherwise a
// whole number from 1 up (bool refused), else TypeError or ValueError.
int intra_op_threads_argument(pybind11::handle value);

// Releases the GIL around native work that needs no Python object.
using release_gil = pybind11::gil_scoped_release;

}  // namespace vantoria::bindings
