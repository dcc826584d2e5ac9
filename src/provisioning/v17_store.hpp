#pragma once

// Internals of model provisioning, shared by its sources and its tests: records and where
// they come from, the cache check, the verified download and its progress line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace vantoria::provisioning {

// A failure whose message is written for the user; the public functions rethrow its message
// as a plain ValueError.
class V17ModelError : public ValueError {
 public:
  using ValueError::ValueError;
};

// {"size": bytes, "sha256": 64 lower-case hex digits, "gen": store generation}; other keys ignored.
using ModelFileRecord = nlohmann::ordered_json;

struct RecordEntry {
  ModelFileRecord record;
  std::optional<std::string> address;  // absent when the source has none
};

// Answers for a model file name. nullopt: no record (a failure of the call). May throw
// V17ModelError to show its own message; anything else ends in the fixed failure message.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual std::optional<RecordEntry> lookup(const std::string& file_name) const = 0;
};

// The default source, read afresh at each lookup: manifest.json in the model folder, then the
// manifest compiled into the program. A manifest is a JSON object keyed by file name, each
// value {"size", "sha256", "gen", optional "query"}; the address is formed as
// V17_STORE_BASE_URL + "g" + gen + "/" + file name + "?" + query.
std::shared_ptr<const RecordSource> default_record_source();
// The same with another built-in manifest (an empty object: the model folder's manifest alone).
std::shared_ptr<const RecordSource> manifest_record_source(nlohmann::ordered_json builtin);
std::shared_ptr<const RecordSource> record_source();
void set_record_source(std::shared_ptr<const RecordSource> source);  // nullptr: the default

// The records of one manifest text; throws on text that is not a JSON object of objects.
std::optional<RecordEntry> lookup_in_manifest(const nlohmann::ordered_json& manifest, const std::string& file_name);

// Folders holding copies shipped with the program (source tree, installed share folder); a
// missing or damaged file whose shipped copy matches its record is restored from there.
std::vector<std::filesystem::path> shipped_model_dirs();
void set_shipped_model_dirs(std::optional<std::vector<std::filesystem::path>> dirs);  // nullopt: default

// int() of a record value: integer, real (truncated), or text holding a decimal integer.
std::int64_t record_int(const ModelFileRecord& record, const char* key);
// V17_STORE_BASE_URL + "g" + int(gen) + "/" + file name + "?"
std::string v17_address_prefix(const std::string& file_name, const ModelFileRecord& record);

// Network time-out for connecting and for each read (60 s); tests shorten it.
std::chrono::seconds network_timeout();
void set_network_timeout(std::optional<std::chrono::seconds> timeout);  // nullopt: default

class ProgressBar {
 public:
  explicit ProgressBar(std::int64_t total = 0, std::string desc = {});
  void update(std::int64_t n);
  void close();

  std::int64_t total;
  std::int64_t current = 0;
  std::string desc;
};

// The normalised accepted name, or V17ModelError "Unknown V17 model: ...".
std::string v17_model_choice(const std::string& model_name, std::span<const std::string_view> choices);

// True when path is a regular file of the record's size whose SHA-256 equals the record's.
bool v17_model_matches(const std::filesystem::path& path, const ModelFileRecord& record);

// Downloads one file to its model path, verified; see the failure messages in models.cpp.
void v17_fetch_model(const std::string& file_name, const ModelFileRecord& record,
                     const std::optional<std::string>& address);

// Copies a shipped file that matches the record over the model path. False when none matches.
bool v17_restore_shipped(const std::string& file_name, const ModelFileRecord& record);

// Model paths of the names, fetching (or restoring) every file that does not match its record.
std::vector<std::string> v17_obtain(const std::vector<std::string>& file_names);

}  // namespace vantoria::provisioning
