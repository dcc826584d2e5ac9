#include <cstdio>
#include <string>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

// A text attribute: None stays None, anything else its str().
cli::Value text_value(const py::object& value) {
  if (value.is_none()) return std::monostate{};
  return py::str(value).cast<std::string>();
}

// The argument record of cmd_test_api from any object with its attributes; a missing one raises
// AttributeError here, as reading it would.
cli::ParsedArgs test_api_args(const py::object& args) {
  cli::ParsedArgs parsed;
  if (py::hasattr(args, "list_models")) parsed.set("list_models", py::bool_(args.attr("list_models")).cast<bool>());
  if (parsed.flag("list_models")) return parsed;
  const py::object input = args.attr("input");
  cli::Words words;
  if (!input.is_none())
    for (const auto& item : input) words.push_back(py::str(item).cast<std::string>());
  parsed.set("input", words);
  if (words.empty()) return parsed;
  parsed.set("detector", text_value(args.attr("detector")));
  parsed.set("ocr", text_value(args.attr("ocr")));
  parsed.set("region", text_value(args.attr("region")));
  parsed.set("json", text_value(args.attr("json")));
  return parsed;
}

void bind(py::module_& native) {
  auto m = native.def_submodule("cli", "Command-line functions a caller may run itself");
  m.def(
      "cmd_test_api",
      [](const py::object& args) {
        const cli::ParsedArgs parsed = test_api_args(args);
        py::module_::import("sys").attr("stdout").attr("flush")();
        try {
          py::gil_scoped_release release;
          cli::cmd_test_api(parsed);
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
