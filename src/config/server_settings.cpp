/*
 * Turns the loosely typed settings tree into the typed fields of ServerConfig, ModelsSection and
 * MmcSection. Reads that may fail run inside checked(), which keeps the exception in the field, so
 * one bad value does not stop its neighbours from being read. from_tree fills the fields first and
 * takes over the tree last; set_server_values edits that tree and runs from_tree again, so tree
 * and fields stay in step. read_models and read_mmc read a tree handed to them and can be called
 * again after it changes.
 */
#include "config/server_settings.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"

namespace vantoria::config {
namespace {

using json = nlohmann::ordered_json;

// A value as plain text: texts as they are, the rest as Python would print it.
std::string plain_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return pycompat::float_repr(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// A float is cut towards zero, so 4.9 gives 4. A boolean is not a number to the JSON library, so
// true ends in the TypeError, as null, lists and maps do.
int as_int(const json& v, const char* what) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  if (v.is_string()) return static_cast<int>(pycompat::parse_int(v.get<std::string>()));
  throw TypeError(std::string("'") + what + "' must be a number");
}

double as_number(const json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pycompat::parse_float(v.get<std::string>());
  throw TypeError(std::string("'") + what + "' must be a number");
}

// The field's type follows from what the lambda returns; that type must have a default value,
// since failed() builds one to sit beside the error.
template <class F>
auto checked(F&& read) -> Checked<decltype(read())> {
  try {
    return Checked<decltype(read())>(read());
  } catch (...) {
    return Checked<decltype(read())>::failed(std::current_exception());
  }
}

// The section when the tree holds it as a map; otherwise nothing, and readers keep defaults.
const json* section_map(const json& tree, const char* name) {
  if (!tree.is_object()) return nullptr;
  const auto it = tree.find(name);
  return it != tree.end() && it->is_object() ? &*it : nullptr;
}

// A null section counts as a missing key, so callers can pass section_map's result straight in.
const json* key_in(const json* section, const char* key) {
  if (section == nullptr) return nullptr;
  const auto it = section->find(key);
  return it != section->end() ? &*it : nullptr;
}

ServerSection read_server(const json& tree) {
  ServerSection s;
  // The address is read as a value of the section with its default: a section that is not a
  // map is an error here, as it is for every reader of the address.
  s.host = checked([&] { return tree.at("server").value("host", std::string(kDefaultHost)); });
  // Unlike threads, a port written as text is not parsed: "8000" in quotes makes the conversion
  // throw, and port keeps that error.
  s.port = checked([&] { return tree.at("server").value("port", kDefaultPort); });
  const json* server = section_map(tree, "server");
  s.threads = checked([&] {
    tree.at("server");  // a tree without the section is refused, whatever its type
    // A section that is present but not a map leaves server null, so threads falls back to 4
    // although host and port hold errors.
    const json* v = key_in(server, "threads");
    return v != nullptr ? as_int(*v, "threads") : kDefaultThreads;
  });
  // Taken apart from the checked read, so a text such as "many" is still shown when threads itself
  // holds an error; without the key it stays empty.
  if (const json* v = key_in(server, "threads")) s.threads_shown = v->is_string() ? v->get<std::string>() : v->dump();
  if (const json* origins = key_in(server, "cors_origins"); origins != nullptr && origins->is_array()) {
    for (const auto& o : *origins) s.cors_origins.push_back(plain_text(o));
  }
  return s;
}

HealthSection read_health(const json& tree) {
  HealthSection h;
  const json* health = section_map(tree, "health");
  if (const json* v = key_in(health, "enabled")) h.enabled = vantoria::json::truthy(*v);
  if (const json* v = key_in(health, "interval")) {
    h.interval = checked([&] { return as_number(*v, "interval"); });
    // 30 and 30.0 give the same double, so the kind is noted here. A text "30.0" is parsed too but
    // leaves the flag false.
    h.interval_is_float = v->is_number_float();
  }
  if (const json* v = key_in(health, "max_failures")) {
    h.max_failures = checked([&] { return as_int(*v, "max_failures"); });
  }
  return h;
}

// Texts as they are, the rest as JSON text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Checked<std::string> required_text(const json& section, const char* key) {
  return checked([&] {
    if (!section.is_object() || !section.contains(key)) throw KeyError(std::string("'") + key + "'");
    return text_of(section.at(key));
  });
}

}  // namespace

// Errors sit at two levels. Without a models section the whole result fails; with one that is not
// a map, the result itself is fine and each field in it holds a KeyError.
Checked<ModelsSection> read_models(const SettingsTree& tree) {
  return checked([&] {
    if (!tree.is_object() || !tree.contains("models")) throw KeyError("'models'");
    const json& models = tree.at("models");
    ModelsSection m;
    m.detector_version = required_text(models, "detector_version");
    m.detector_model = required_text(models, "detector_model");
    m.ocr_version = required_text(models, "ocr_version");
    m.ocr_model = required_text(models, "ocr_model");
    m.region = required_text(models, "region");
    m.backend = required_text(models, "backend");
    // 1 stays an int and 0.5 a double; the text "0.5" is refused, unlike a threads text.
    m.confidence = checked([&]() -> std::variant<int, double> {
      if (!models.is_object() || !models.contains("confidence")) throw KeyError("'confidence'");
      const json& v = models.at("confidence");
      if (v.is_number_integer()) return static_cast<int>(v.get<std::int64_t>());
      if (v.is_number()) return v.get<double>();
      throw TypeError("confidence must be a number");
    });
    return m;
  });
}

Checked<MmcSection> read_mmc(const SettingsTree& tree) {
  return checked([&] {
    const auto found = tree.is_object() ? tree.find("mmc") : tree.end();
    // A missing section reads as an empty map and gives the defaults, while an explicit null is
    // refused on the next line.
    const json mmc = tree.is_object() && found != tree.end() ? *found : json::object();
    if (!mmc.is_object()) throw TypeError("the mmc section must be a map");
    MmcSection m;
    if (const auto v = mmc.find("enabled"); v != mmc.end()) m.enabled = vantoria::json::truthy(*v);
    if (const auto v = mmc.find("backend"); v != mmc.end() && vantoria::json::truthy(*v)) {
      m.backend = checked([&] {
        if (!v->is_string()) throw TypeError("mmc.backend must be a text");
        return pycompat::lower(v->get<std::string>());
      });
    }
    if (const auto v = mmc.find("api_secret"); v != mmc.end() && !v->is_null()) m.api_secret = text_of(*v);
    if (const auto v = mmc.find("local"); v != mmc.end() && vantoria::json::truthy(*v)) m.local = *v;
    return m;
  });
}

ServerConfig ServerConfig::from_tree(SettingsTree tree) {
  ServerConfig c;
  c.server = read_server(tree);
  c.health = read_health(tree);
  c.database = checked([&] {
    // Without a storage section this throws and the error is kept; a section that is not a map, or
    // lacks the key, gives the default path.
    const json& storage = tree.at("storage");
    const auto it = storage.is_object() ? storage.find("database") : storage.end();
    return storage.is_object() && it != storage.end() ? plain_text(*it) : default_database_path().string();
  });
  const json* backend = key_in(section_map(tree, "models"), "backend");
  c.backend_shown = backend != nullptr ? plain_text(*backend) : kDefaultModelsBackend;
  // Moved last, because the reads above, backend among them, point into this tree.
  c.tree = std::move(tree);
  return c;
}

void ServerConfig::set_server_values(const std::optional<std::string>& host, std::optional<int> port,
                                     std::optional<int> threads) {
  // With nothing to write, leave before tree["server"], which would add a null section to a tree
  // that has none.
  if (!host && !port && !threads) return;
  // Item assignment: an absent or null section becomes a map; any other non-map refuses.
  json& server = tree["server"];
  if (host) server["host"] = *host;
  if (port) server["port"] = *port;
  if (threads) server["threads"] = *threads;
  *this = from_tree(std::move(tree));
}

ServerConfig load_server_config(const std::optional<std::filesystem::path>& config_path) {
  return ServerConfig::from_tree(load_config(config_path));
}

}  // namespace vantoria::config
