/*
 * Makes the native region-name functions callable from Python and publishes their two lookup
 * tables as dicts. Each function passes its argument through region_text, so None reaches the
 * native code as an absent value rather than as the word "None". The calls keep the GIL
 * throughout.
 */
#include <optional>
#include <string>

#include "recognition/region_names.hpp"
#include "recognition/region_tables.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace vantoria::bindings {
namespace {

// None stays absent; any other value is taken in its str() form, as the module's functions do.
std::optional<std::string> region_text(const py::object& region) {
  if (region.is_none()) return std::nullopt;
  // The object's own __str__ runs here, so an exception it raises reaches the caller before the
  // native lookup starts. The number 5 is looked up as "5".
  return py::str(region).cast<std::string>();
}

// Copies the half-open range from begin up to end into a new dict. If an alias occurred twice, the
// later token would win.
py::dict table_dict(const recognition::RegionAlias* begin, const recognition::RegionAlias* end) {
  py::dict d;
  for (auto* e = begin; e != end; ++e) d[py::str(std::string(e->alias))] = py::str(std::string(e->token));
  return d;
}

void bind(py::module_& native) {
  auto m = native.def_submodule("region_names", "Region words to API region codes and reader group tokens");
  m.def(
      "normalize_region_alias",
      [](const py::object& region) { return recognition::normalize_region_alias(region_text(region)); },
      py::arg("region"));
  m.def(
      "to_internal_region",
      [](const py::object& region) { return recognition::to_internal_region(region_text(region)); }, py::arg("region"));
  m.def(
      "to_api_region", [](const py::object& region) { return recognition::to_api_region(region_text(region)); },
      py::arg("region"));
  m.def(
      "_normalize_key", [](const py::object& region) { return recognition::normalize_region_key(region_text(region)); },
      py::arg("region"));
  // Both dicts are snapshots taken at registration: editing them from Python leaves the native
  // tables unchanged.
  m.attr("_ALIAS_TO_API_REGION") =
      table_dict(std::begin(recognition::kAliasToApiRegion), std::end(recognition::kAliasToApiRegion));
  m.attr("_API_TO_INTERNAL_REGION") =
      table_dict(std::begin(recognition::kApiToInternalRegion), std::end(recognition::kApiToInternalRegion));
}

const Registration reg("20_region_names", &bind);

}  // namespace
}  // namespace vantoria::bindings
