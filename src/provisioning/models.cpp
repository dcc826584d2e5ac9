/*
 * Turns a model name given by a caller into local paths of files whose size and SHA-256 match
 * their records. The name is reduced to an accepted one, mapped to its file names and handed to
 * v17_obtain, which checks the whole list before it replaces anything, then restores or downloads
 * what did not match. public_call wraps both download functions, so that whatever goes wrong
 * inside leaves as a ValueError. The store address and the model folder are worked out anew at
 * each call, so a changed environment variable takes effect without a restart.
 */
#include "provisioning/models.hpp"

#include <cstdlib>
#include <mutex>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "provisioning/builtin_models.hpp"
#include "provisioning/data_home.hpp"
#include "provisioning/v17_store.hpp"

namespace vantoria::provisioning {
namespace {

namespace fs = std::filesystem;

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The handlers go from the narrowest type to the widest. V17ModelError has to come first: its text
// is already written for the user and must not get the fixed message in front, which the
// std::exception handler would add.
template <typename F>
auto public_call(const char* fixed_message, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const V17ModelError& e) {
    throw ValueError(e.what());
  } catch (const std::exception& e) {
    // The fixed text first, so callers that look for it still find it; then the file and cause.
    throw ValueError(std::string(fixed_message) + ": " + e.what());
  } catch (...) {
    throw ValueError(fixed_message);
  }
}

}  // namespace

const char* const kRemovedVersionsMessage =
    "The model generations v14, v15 and v16 were removed in release 4.0. Use the v17 models "
    "(download_anpr_detector_v17_model, download_anpr_ocr_v17_model), or stay on a 3.x release.";

std::string detector_file_name(std::string_view name) { return "vantoria_anpr_d_v17_" + std::string(name) + ".dat"; }

std::vector<std::string> reader_file_names(std::string_view name) {
  return {"vantoria_anpr_r_v17_" + std::string(name) + ".dat",
          "vantoria_anpr_r_v17_" + std::string(name) + "_config.dat"};
}

fs::path model_folder() { return data_home() / "models" / "v17"; }

std::string v17_model_path(const std::string& file_name) { return (model_folder() / file_name).string(); }

std::string v17_store_base_url() {
  const char* v = std::getenv("VANTORIA_ANPR_STORE_URL");
  // The test is case-sensitive and looks at the start alone. The value has to end in a slash,
  // because v17_address_prefix appends "g" and the generation directly to it.
  if (v && starts_with(v, "https://")) return v;
  return generated::kDefaultStoreBaseUrl;
}

// At most one prefix and one suffix are dropped before the exact comparison: "v17_640p_fp32.dat"
// becomes "640p_fp32" and is accepted, while "640P_fp32" is refused because case counts.
std::string v17_model_choice(const std::string& model_name, std::span<const std::string_view> choices) {
  std::string_view name = model_name;
  if (starts_with(name, "v17_")) name.remove_prefix(4);
  if (ends_with(name, ".dat")) name.remove_suffix(4);
  for (auto c : choices)
    if (c == name) return std::string(name);
  std::string list;
  for (auto c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
  throw V17ModelError("Unknown V17 model: " + model_name + ". Use one of: " + list);
}

// Works in two passes. The first looks up and checks all names, so a missing record fails the call
// before a download starts; the second repairs the files collected in missing.
std::vector<std::string> v17_obtain(const std::vector<std::string>& file_names) {
  auto source = record_source();
  struct Item {
    std::string name;
    RecordEntry entry;
  };
  std::vector<Item> missing;
  for (const auto& name : file_names) {
    auto entry = source->lookup(name);
    if (!entry) throw ValueError("no model record for " + name);
    bool present = false;
    try {
      present = v17_model_matches(v17_model_path(name), entry->record);
    } catch (const KeyError& e) {
      throw ValueError(name + ": the record has no " + e.what());
    } catch (const std::exception& e) {
      throw ValueError(name + ": " + e.what());
    }
    if (!present) missing.push_back({name, std::move(*entry)});
  }
  for (auto& item : missing) {
    const fs::path target = v17_model_path(item.name);
    // Two threads of one process would share the temporary file's name.
    bool waited = false;
    // Held to the end of this round of the loop, so that the restore or the download below runs
    // under it.
    std::unique_lock<std::mutex> lock = files::lock_target(target, &waited);
    if (waited && v17_model_matches(target, item.entry.record)) continue;  // another thread just did it
    // Tried before the store, since a matching shipped copy spares the network transfer.
    if (v17_restore_shipped(item.name, item.entry.record)) continue;
    v17_fetch_model(item.name, item.entry.record, item.entry.address);
  }
  // Built from the argument and not from missing, so the paths keep the caller's order: for the
  // reader, first the model and then its configuration.
  std::vector<std::string> paths;
  paths.reserve(file_names.size());
  for (const auto& name : file_names) paths.push_back(v17_model_path(name));
  return paths;
}

std::string download_anpr_detector_v17_model(const std::string& model_name) {
  return public_call("Download failed (dadmv17)", [&] {
    auto name = v17_model_choice(model_name, kDetectorModelNames);
    return v17_obtain({detector_file_name(name)}).front();
  });
}

std::vector<std::string> download_anpr_ocr_v17_model(const std::string& model_name) {
  return public_call("Download failed (daomv17)", [&] {
    auto name = v17_model_choice(model_name, kReaderModelNames);
    return v17_obtain(reader_file_names(name));
  });
}

void download_anpr_detector_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_ocr_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_detector_v14_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_ocr_v14_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_ocr_v15_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_detector_v16_model() { throw ValueError(kRemovedVersionsMessage); }
void download_anpr_ocr_v16_model() { throw ValueError(kRemovedVersionsMessage); }

}  // namespace vantoria::provisioning
