/*
 * Builds the extension module and holds the registries the binding files fill. Static Registration
 * objects queue binders before the module's init function runs; that function installs the
 * exception translator, then bind_all sets the console hooks and runs the binders in key order.
 * Role getters are kept in one list per role and searched when a Python object has to be matched
 * to a native one. Console text and warnings are routed through Python while the interpreter is
 * available.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "convert.hpp"
#include "registry.hpp"

namespace vantoria::bindings {
namespace {

// The list is a function-local static so that it exists on first use, whichever file's static
// Registration object is constructed first.
std::vector<std::pair<std::string, Binder>>& binders() {
  static std::vector<std::pair<std::string, Binder>> list;
  return list;
}

PyObject* python_exception_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::Key: return PyExc_KeyError;
    case ErrorKind::Index: return PyExc_IndexError;
    case ErrorKind::Attribute: return PyExc_AttributeError;
    case ErrorKind::NotFound: return PyExc_FileNotFoundError;
    case ErrorKind::Timeout: return PyExc_TimeoutError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
    case ErrorKind::OS: return PyExc_OSError;
  }
  return PyExc_RuntimeError;
}

// Each getter type gets its own static list. The three aliases differ in return type, so
// detectors, readers and clients never mix.
template <class Getter>
std::vector<Getter>& getters() {
  static std::vector<Getter> list;
  return list;
}

// Asks the getters in registration order and returns the first non-null role, or null when none
// recognises the object.
template <class Getter>
auto first_match(pybind11::handle object) -> decltype(Getter{}(object)) {
  for (Getter g : getters<Getter>())
    if (auto* role = g(object)) return role;
  return nullptr;
}

void python_warning(const std::string& text) {
  pybind11::gil_scoped_acquire gil;
  // A negative result means the host's warning filters turned the warning into an exception, which
  // is passed on as such.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2) < 0) throw pybind11::error_already_set();
}

}  // namespace

void register_native_detector(DetectorGetter getter) { getters<DetectorGetter>().push_back(getter); }
void register_native_reader(ReaderGetter getter) { getters<ReaderGetter>().push_back(getter); }
void register_native_client(ClientGetter getter) { getters<ClientGetter>().push_back(getter); }
recognition::DetectorRole* native_detector(pybind11::handle o) { return first_match<DetectorGetter>(o); }
recognition::ReaderRole* native_reader(pybind11::handle o) { return first_match<ReaderGetter>(o); }
enrichment::EnrichmentClient* native_client(pybind11::handle o) { return first_match<ClientGetter>(o); }

void write_python_stdout(std::string_view text) {
  // Without an interpreter there is no GIL to take and no sys.stdout, so the bytes go straight to
  // the C stream.
  if (!Py_IsInitialized()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  pybind11::gil_scoped_acquire gil;
  try {
    pybind11::object out = pybind11::module_::import("sys").attr("stdout");
    // sys.stdout is None in a host without a console, and the text is then dropped.
    if (out.is_none()) return;
    // Undecodable bytes (a file name) stay as surrogates, as Python's own os functions give them.
    out.attr("write")(text_to_python(text));
    out.attr("flush")();
  } catch (const pybind11::error_already_set&) {
  }
}

int intra_op_threads_argument(pybind11::handle value) {
  if (value.is_none()) return 0;
  // bool is a subclass of int in Python, so True would otherwise pass as 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw TypeError("intra_op_threads must be an int or None, not " + type_name(value));
  const long long n = PyLong_AsLongLong(value.ptr());
  // An int too large for long long, such as 2**70, leaves n at -1 with an error pending. Clearing
  // it lets the range check below report a ValueError instead of an OverflowError.
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  if (n < 1 || n > 4096) throw ValueError("intra_op_threads must be from 1 to 4096");
  return static_cast<int>(n);
}

Registration::Registration(const char* order_key, Binder binder) { binders().emplace_back(order_key, binder); }

void bind_all(pybind11::module_& native) {
  console::set_writer(&write_python_stdout);
  console::set_warner(&python_warning);
  // Both need the interpreter; native threads that outlive it fall back to the defaults.
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
    console::set_writer({});
    console::set_warner({});
  }));
  auto list = binders();
  // Keys compare as text, so "10_utils" runs before "9_x"; equal keys keep their registration
  // order. Sorting works on a copy and leaves the registry as it was.
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [key, binder] : list) binder(native);
}

}  // namespace vantoria::bindings

PYBIND11_MODULE(_native, m) {
  m.doc() = "Native core of vantoria_anpr";
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      // Only vantoria::Error is caught here; any other exception leaves this function and goes on
      // to pybind11's remaining translators.
      if (p) std::rethrow_exception(p);
    } catch (const vantoria::Error& e) {
      if (e.kind() == vantoria::ErrorKind::OS || e.kind() == vantoria::ErrorKind::NotFound) {
        // "[Errno N] reason" becomes OSError(N, reason), which Python turns into the subclass of
        // that number (PermissionError, FileNotFoundError, ...) with the same text.
        std::string_view text = e.what();
        int number = 0;
        if (std::sscanf(e.what(), "[Errno %d] ", &number) == 1) {
          // For "[Errno 13] Permission denied" number is 13, the "] " is found at index 9, and
          // rest starts at index 11 with "Permission denied". If building the arguments fails,
          // control falls through to the general translation with the whole message.
          auto rest = text.substr(text.find("] ") + 2);
          try {
            const pybind11::tuple args = pybind11::make_tuple(number, vantoria::bindings::text_to_python(rest));
            PyErr_SetObject(PyExc_OSError, args.ptr());
            return;
          } catch (const pybind11::error_already_set&) {
          }
        }
      }
      // A message may hold a file name that is not UTF-8: its bytes come through as Python's
      // surrogate escapes, as os.fsdecode gives them.
      const std::string_view text = e.what();
      PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
      if (message == nullptr) return;  // the decoder's own error stands
      PyErr_SetObject(vantoria::bindings::python_exception_for(e.kind()), message);
      Py_DECREF(message);
    }
  });
  vantoria::bindings::bind_all(m);
}
