#include <cstdio>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

// A text attribute: None stays None, anything else its str().
std::optional<std::string> text_value(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return py::str(value).cast<std::string>();
}

// The options of cmd_test_api from any object with its attributes; a missing one raises
// AttributeError here, as reading it would. A None text counts as empty.
cli::TestApiOptions test_api_options(const py::object& args) {
  cli::TestApiOptions options;
  if (py::hasattr(args, "list_models")) options.list_models = py::bool_(args.attr("list_models")).cast<bool>();
  if (options.list_models) return options;
  const py::object input = args.attr("input");
  if (!input.is_none())
    for (const auto& item : input) options.input.push_back(py::str(item).cast<std::string>());
  if (options.input.empty()) return options;
  options.detector = text_value(args.attr("detector")).value_or("");
  options.ocr = text_value(args.attr("ocr")).value_or("");
  options.region = text_value(args.attr("region"));
  options.json = text_value(args.attr("json")).value_or("");
  return options;
}

void bind(py::module_& native) {
  auto m = native.def_submodule("cli", "Command-line functions a caller may run itself");
  m.def(
      "cmd_test_api",
      [](const py::object& args) {
        const cli::TestApiOptions options = test_api_options(args);
        py::module_::import("sys").attr("stdout").attr("flush")();
        try {
          py::gil_scoped_release release;
          cli::cmd_test_api(options);
        } catch (...) {
          std::fflush(stdout);
          throw;
        }
        std::fflush(stdout);
      },
      py::arg("args"));
}

const Registration reg("60_cli", &bind);

}  // namespace
}  // namespace vantoria::bindings
