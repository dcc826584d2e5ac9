// A configuration file's text as the server reads it: YAML with 1.1 typing, merged over the
// defaults, then written back; what is written reads back as the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "config/server_config.hpp"
#include "config/yaml_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantoria;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json tree;
  try {
    tree = config::parse_yaml(text);
  } catch (const ValueError&) {
    return 0;
  }
  if (tree.is_object()) {
    static const config::SettingsTree defaults = config::get_default_config();
    config::SettingsTree merged = defaults;
    config::deep_merge(merged, tree);
    tree = std::move(merged);
  }
  std::string written;
  try {
    written = config::dump_yaml(tree);
  } catch (const ValueError&) {
    return 0;  // text that is not UTF-8 is refused, not written
  }
  if (config::dump_yaml(config::parse_yaml(written)) != written) std::abort();
  return 0;
}
