#include "config/server_config.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/paths.hpp"
#include "config/server_defaults.hpp"
#include "config/text_file.hpp"
#include "config/yaml_io.hpp"
#include "records/database.hpp"

namespace vantoria::config {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

enum class Conversion { Text, Int, Float, Bool };

struct Override {
  const char* variable;
  const char* section;
  const char* key;
  Conversion conversion;
  bool secret = false;
};

constexpr Override kOverrides[] = {
    {"ANPR_HOST", "server", "host", Conversion::Text},
    {"ANPR_PORT", "server", "port", Conversion::Int},
    {"ANPR_THREADS", "server", "threads", Conversion::Int},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conversion::Text},
    {"ANPR_DETECTOR", "models", "detector_model", Conversion::Text},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conversion::Text},
    {"ANPR_OCR", "models", "ocr_model", Conversion::Text},
    {"ANPR_REGION", "models", "region", Conversion::Text},
    {"ANPR_BACKEND", "models", "backend", Conversion::Text},
    {"ANPR_CONFIDENCE", "models", "confidence", Conversion::Float},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conversion::Bool},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conversion::Text},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conversion::Text, true},
};

json convert(const std::string& text, const Override& o) {
  switch (o.conversion) {
    case Conversion::Int: try { return json(pycompat::parse_int(text));
      } catch (const OverflowError&) {
        // The tree holds 64-bit integers; no port or thread count is larger.
        throw ValueError(std::string(o.variable) + " is out of the 64-bit integer range: " + pycompat::repr(text));
      }
    case Conversion::Float: return json(pycompat::parse_float(text));
    case Conversion::Bool: {
      // Lower-casing to ASCII is enough: no other character lower-cases into these words.
      std::string v = text;
      for (char& ch : v)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      return json(v == "1" || v == "true" || v == "yes");
    }
    case Conversion::Text: break;
  }
  return json(text);
}

// The falsy results of a YAML load (None, False, 0, 0.0, "", [], {}) count as an empty mapping.
bool falsy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case json::value_t::number_float: return v.get<double>() == 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return v.empty();
    default: return false;
  }
}

// Far above any real settings file; bounds the memory a stray or hostile file can take.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

fs::path resolve_path(const std::optional<fs::path>& p) { return p ? *p : get_config_file(); }

// Reads and parses the file; throws on any failure (OS, decoding, YAML, top level not a map).
json read_config_file(const fs::path& path) {
  int err = 0;
  auto bytes = read_file_bytes(path, &err, kMaxConfigBytes);
  if (!bytes) files::throw_os_error(err, path);
  json tree = parse_yaml(decode_text(*bytes));
  if (falsy(tree)) return json::object();
  if (!tree.is_object())
    throw TypeError(std::string("'") + vantoria::json::python_type_name(tree) + "' object has no attribute 'items'");
  return tree;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Merges the file into config when it exists; a failure prints the warning unless strict.
void merge_file(json& config, const fs::path& path, bool strict) {
  if (!path_exists(path)) return;
  if (strict) {
    deep_merge(config, read_config_file(path));
    return;
  }
  try {
    deep_merge(config, read_config_file(path));
  } catch (const std::exception& e) {
    console::write("Warning: Could not load " + path.string() + ": " + e.what() + "\n");
  }
}

// The values the ANPR_ variables gave at the latest load, and every secret any load in this
// process has applied. Saving leaves these out even when a variable has since changed or been
// unset, so a secret that came from the environment never reaches the file, while a caller
// can still save a value of its own that only an older environment had given.
class AppliedOverrides {
 public:
  using Values = std::vector<std::pair<const Override*, json>>;

  void record_load(const Values& applied) {
    std::lock_guard lock(mutex_);
    latest_ = applied;
    for (const auto& entry : applied) {
      if (!entry.first->secret || std::find(secrets_.begin(), secrets_.end(), entry) != secrets_.end()) continue;
      if (secrets_.size() >= kMaxSecrets) secrets_.erase(secrets_.begin());
      secrets_.push_back(entry);
    }
  }
  Values all() const {
    std::lock_guard lock(mutex_);
    Values out = latest_;
    out.insert(out.end(), secrets_.begin(), secrets_.end());
    return out;
  }

 private:
  static constexpr std::size_t kMaxSecrets = 64;
  mutable std::mutex mutex_;
  Values latest_;
  Values secrets_;
};

AppliedOverrides& applied_overrides() {
  static AppliedOverrides instance;
  return instance;
}

// Puts back the file's own value (or removes the key) wherever the tree holds a value that an
// override gave, whether applied earlier in this process or set in the environment now.
void drop_override_values(json& tree, const json& own) {
  if (!tree.is_object()) return;
  auto candidates = applied_overrides().all();
  for (const auto& o : kOverrides) {
    if (auto raw = env_value(o.variable)) {
      try {
        candidates.emplace_back(&o, convert(*raw, o));
      } catch (const Error&) {
        // an unconvertible variable cannot have produced the tree's value
      }
    }
  }
  for (const auto& [o, value] : candidates) {
    auto section = tree.find(o->section);
    if (section == tree.end() || !section->is_object()) continue;
    auto key = section->find(o->key);
    if (key == section->end() || *key != value || key->type() != value.type()) continue;
    auto own_section = own.find(o->section);
    if (own_section != own.end() && own_section->is_object() && own_section->contains(o->key))
      *key = (*own_section)[o->key];
    else
      section->erase(o->key);
  }
}

// The file's own tree for drop_override_values: defaults and file, or the defaults alone
// when the file cannot be read.
json own_tree(const fs::path& path) {
  try {
    return load_file_config(path, true);
  } catch (const std::exception&) {
    return get_default_config();
  }
}

// An advisory lock on a file beside the settings, held for one read-modify-write so that
// writers in this and other processes take turns. flock locks belong to the open file, so
// two threads of one process exclude each other as two processes do.
class FileLock {
 public:
  explicit FileLock(const fs::path& target) {
    const fs::path path = target.parent_path() / ("." + target.filename().string() + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) files::throw_os_error(errno, path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      files::throw_os_error(err, path);
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

void write_config_file(const json& tree, const fs::path& path) {
  const std::string text = dump_yaml(tree);  // fails before anything is touched
  files::make_directories(path.parent_path());
  write_private_file(path, text);
}

}  // namespace

fs::path default_database_path() { return get_config_dir() / records::kDefaultDatabaseName; }

SettingsTree get_default_config() {
  const fs::path dir = get_config_dir();
  json c = json::object();
  c["server"] = json::object();
  c["server"]["host"] = kDefaultHost;
  c["server"]["port"] = kDefaultPort;
  c["server"]["cors_origins"] = json::array();
  c["server"]["threads"] = kDefaultThreads;
  c["models"] = json::object();
  c["models"]["detector_version"] = "v17";
  c["models"]["detector_model"] = "640p_fp32";
  c["models"]["ocr_version"] = "v17";
  c["models"]["ocr_model"] = "fp32";
  c["models"]["region"] = "univ";
  c["models"]["backend"] = kDefaultModelsBackend;
  c["models"]["confidence"] = 0.25;
  c["storage"] = json::object();
  c["storage"]["save_images"] = true;
  c["storage"]["max_history"] = 1000;
  c["storage"]["max_logs"] = 500;
  c["storage"]["database"] = default_database_path().string();
  c["health"] = json::object();
  c["health"]["enabled"] = kDefaultHealthEnabled;
  c["health"]["interval"] = kDefaultHealthInterval;
  c["health"]["max_failures"] = kDefaultHealthMaxFailures;
  c["mmc"] = json::object();
  c["mmc"]["enabled"] = kDefaultMmcEnabled;
  c["mmc"]["backend"] = kDefaultMmcBackend;
  c["mmc"]["api_secret"] = "";
  json local = json::object();
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;
  c["mmc"]["local"] = std::move(local);
  c["logging"] = json::object();
  c["logging"]["level"] = "info";
  c["logging"]["file"] = (dir / "logs" / "server.log").string();
  return c;
}

void deep_merge(json& base, const json& override_) {
  if (!override_.is_object())
    throw TypeError(std::string("'") + vantoria::json::python_type_name(override_) +
                    "' object has no attribute 'items'");
  if (!base.is_object())
    throw TypeError(std::string("'") + vantoria::json::python_type_name(base) +
                    "' object does not support item assignment");
  for (auto it = override_.begin(); it != override_.end(); ++it) {
    auto found = base.find(it.key());
    if (found != base.end() && found->is_object() && it->is_object())
      deep_merge(*found, *it);
    else
      base[it.key()] = *it;
  }
}

void apply_env_overrides(SettingsTree& config) {
  AppliedOverrides::Values applied;
  for (const auto& o : kOverrides) {
    auto raw = env_value(o.variable);
    if (!raw) continue;
    json value = convert(*raw, o);
    if (!config.is_object())
      throw TypeError(std::string("'") + vantoria::json::python_type_name(config) + "' object is not subscriptable");
    auto section = config.find(o.section);
    if (section == config.end()) throw KeyError(o.section);
    if (section->is_array()) throw TypeError("list indices must be integers or slices, not str");
    if (!section->is_object())
      throw TypeError(std::string("'") + vantoria::json::python_type_name(*section) +
                      "' object does not support item assignment");
    applied.emplace_back(&o, value);
    (*section)[o.key] = std::move(value);
  }
  applied_overrides().record_load(applied);
}

SettingsTree load_file_config(const std::optional<fs::path>& config_path, bool strict) {
  json config = get_default_config();
  merge_file(config, resolve_path(config_path), strict);
  return config;
}

SettingsTree load_config(const std::optional<fs::path>& config_path) {
  json config = load_file_config(config_path, false);
  apply_env_overrides(config);
  return config;
}

fs::path save_config(const SettingsTree& config, const std::optional<fs::path>& config_path) {
  fs::path path = resolve_path(config_path);
  json tree = config;
  files::make_directories(path.parent_path());
  FileLock lock(path);
  drop_override_values(tree, own_tree(path));
  write_config_file(tree, path);
  return path;
}

fs::path update_config(const json& changes, const std::optional<fs::path>& config_path) {
  fs::path path = resolve_path(config_path);
  files::make_directories(path.parent_path());
  FileLock lock(path);
  const json own = load_file_config(path, true);
  json tree = own;
  deep_merge(tree, changes);
  drop_override_values(tree, own);
  write_config_file(tree, path);
  return path;
}

fs::path save_default_config() {
  const fs::path dir = get_config_dir();
  files::make_directories(dir);
  fs::path path = dir / "server_config.yaml";
  if (!path_exists(path)) write_config_file(get_default_config(), path);
  return path;
}

}  // namespace vantoria::config
