#pragma once

// ServerConfig: the settings tree read once into typed fields for the server and the process
// manager. The tree stays beside the fields: it is what the configuration routes show and save.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/server_config.hpp"

namespace vantoria::config {

// A value read from the tree, or the error its reading met. The error reaches only a caller
// that needs the value, with the kind and text the reading gave: the process manager starts a
// server whatever its thread count says, and the server itself then refuses it.
template <class T>
class Checked {
 public:
  Checked(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Checked failed(const std::exception_ptr& error) {
    Checked c{T{}};
    c.error_ = error;
    return c;
  }
  const T& get() const& {
    if (error_) std::rethrow_exception(error_);
    return value_;
  }
  // By value from a temporary, so `const auto& v = read_x(tree).get();` holds no dangling reference.
  T get() && {
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
  }
  bool ok() const noexcept { return !error_; }

 private:
  T value_;
  std::exception_ptr error_;
};

struct ServerSection {
  Checked<std::string> host{kDefaultHost};
  Checked<int> port{kDefaultPort};
  // Whole numbers, numbers cut to whole ones, or base-10 texts.
  Checked<int> threads{kDefaultThreads};
  std::string threads_shown;  // as the tree holds it, for the start banner
  std::vector<std::string> cors_origins;
};

struct HealthSection {
  bool enabled = kDefaultHealthEnabled;
  Checked<double> interval{kDefaultHealthInterval};
  bool interval_is_float = false;  // written as a real number: the monitor's log shows it so
  Checked<int> max_failures{kDefaultHealthMaxFailures};
};

// The models section as the model loader reads it. Texts stay as given, anything else becomes
// its JSON text; a missing key is a KeyError naming it.
struct ModelsSection {
  Checked<std::string> detector_version{std::string()};
  Checked<std::string> detector_model{std::string()};
  Checked<std::string> ocr_version{std::string()};
  Checked<std::string> ocr_model{std::string()};
  Checked<std::string> region{std::string()};
  Checked<std::string> backend{std::string()};
  // A whole number stays whole: the threshold's text shows it as written.
  Checked<std::variant<int, double>> confidence{0.0};

  std::string backend_shown() const { return backend.ok() ? backend.get() : kDefaultModelsBackend; }
};

// The enrichment section as the enrichment set-up reads it.
struct MmcSection {
  bool enabled = kDefaultMmcEnabled;
  Checked<std::string> backend{std::string(kDefaultMmcBackend)};  // lower-cased; a false-like value counts as absent
  std::string api_secret;                                         // empty when absent or null
  SettingsTree local = SettingsTree::object();  // the local engine's map; empty when absent or false-like
};

// Read from the tree the server holds now (routes change it at run time). A tree without a
// models section refuses with KeyError; an mmc section that is not a map with TypeError.
Checked<ModelsSection> read_models(const SettingsTree& tree);
Checked<MmcSection> read_mmc(const SettingsTree& tree);

struct ServerConfig {
  SettingsTree tree;
  ServerSection server;
  HealthSection health;
  Checked<std::string> database{std::string()};  // storage.database, the default path when absent
  std::string backend_shown;                     // models.backend as text, "cpu" when absent

  // Reads the fields; never throws: what cannot be read is kept as that field's error.
  static ServerConfig from_tree(SettingsTree tree);

  // Writes the given values into the tree's server section, as the command line's --host,
  // --port and --threads do, and reads the fields again. Throws TypeError-like errors of the
  // tree when the section is neither a map nor empty.
  void set_server_values(const std::optional<std::string>& host, std::optional<int> port, std::optional<int> threads);
};

// load_config's tree (defaults, file, ANPR_ overrides) read into a ServerConfig.
ServerConfig load_server_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace vantoria::config
