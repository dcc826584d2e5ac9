// Request paths through the route matcher of every route, and the last segment through the
// check that picks stored image names. Both must stay flat in stack use whatever the length
// (a request line holds up to 64 KiB).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "server/health_routes.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

namespace {

using namespace vantoria::server;

// The application's table, built once: its handlers are never called here.
const std::vector<Route>& routes() {
  static ServerContext ctx;
  static const std::vector<Route> table = route_table(ctx);
  return table;
}

std::size_t placeholders(const std::string& pattern) {
  std::size_t n = 0;
  for (std::size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);

  for (const auto& route : routes()) {
    std::vector<std::string> values;
    if (!match_path(route.path, path, &values)) continue;
    // One non-empty segment per placeholder, never a slash inside one.
    if (values.size() != placeholders(route.path)) std::abort();
    for (const auto& v : values)
      if (v.empty() || v.find('/') != std::string::npos) std::abort();
  }

  const std::string name = path.substr(path.rfind('/') + 1);
  const bool accepted = is_image_name(name);
  // The regular expression the names were first described by, as the reference on short names
  // only: on long ones it is the recursion this check replaced.
  if (name.size() <= 256) {
    static const std::regex kReference(R"([0-9]+_(full|thumb|crop_[0-9]+)\.jpg)");
    if (accepted != std::regex_match(name, kReference)) std::abort();
  }
  return 0;
}
