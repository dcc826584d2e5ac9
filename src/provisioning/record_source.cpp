/*
 * Supplies the record (size, hash, generation) of a model file and the address to download it
 * from. A lookup asks manifest.json in the model folder first and falls back to the manifest
 * compiled into the program; lookup_in_manifest picks the entry and builds its address from the
 * store base, the generation and the optional query. The source in use and the list of shipped
 * folders are process-wide settings behind one mutex, each with a default that applies while
 * nothing is set. record_int reads the numbers of a record for this code and for the download
 * code.
 */
#include <dlfcn.h>
#include <cerrno>
#include <cstring>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.hpp"
#include "common/pycompat.hpp"
#include "provisioning/builtin_models.hpp"
#include "provisioning/models.hpp"
#include "provisioning/v17_store.hpp"

namespace vantoria::provisioning {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Guards the two settings below. It is not recursive, so nothing called while it is held may call
// record_source or one of the setters.
std::mutex g_settings_mutex;
std::shared_ptr<const RecordSource> g_source;
std::optional<std::vector<fs::path>> g_shipped_dirs;

// Whether the code runs from the build tree it was built in: only such a run may use the source
// tree's models, so an installed program never reads a developer's checkout.
bool running_from_build_tree() {
#ifdef VT_BUILD_DIR
  // Worked out once per process, at the first call; initialisation of a local static is
  // thread-safe.
  static const bool answer = [] {
    std::error_code ec;
    fs::path self;
    Dl_info info{};
    // The main program's name from dladdr is argv[0], possibly relative; the kernel's is exact.
    if (dladdr(reinterpret_cast<void*>(&running_from_build_tree), &info) != 0 && info.dli_fname != nullptr &&
        fs::path(info.dli_fname).is_absolute())
      self = fs::weakly_canonical(info.dli_fname, ec);
    else
      self = fs::read_symlink("/proc/self/exe", ec);
    // Any doubt about the program's own path counts as "not the build tree", which leaves the
    // installed folder as the one default.
    if (ec || self.empty()) return false;
    const fs::path build = fs::weakly_canonical(VT_BUILD_DIR, ec);
    if (ec) return false;
    // For a build folder /b, the program /b/bin/app gives "bin/app" and counts as inside;
    // /usr/bin/app gives "../usr/bin/app" and counts as outside. Comparing path components keeps
    // /b2/app from passing as a child of /b, as a plain text prefix would.
    const auto rel = self.lexically_relative(build);
    return !rel.empty() && *rel.begin() != "..";
  }();
  return answer;
#else
  return false;
#endif
}

const ordered_json& builtin_manifest() {
  static const ordered_json manifest = ordered_json::parse(generated::kBuiltinManifestJson);
  return manifest;
}

ordered_json read_manifest(const fs::path& path) {
  const std::string where = "model manifest '" + path.string() + "'";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot read the " + where + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw OSError("cannot read the " + where);
  try {
    // An empty file ends here too, as a parse error.
    return ordered_json::parse(text.str());  // a damaged manifest fails the call
  } catch (const ordered_json::parse_error& e) {
    throw ValueError("damaged " + where + ": " + e.what());
  }
}

class ManifestRecordSource final : public RecordSource {
 public:
  explicit ManifestRecordSource(ordered_json builtin) : builtin_(std::move(builtin)) {}
  std::optional<RecordEntry> lookup(const std::string& file_name) const override {
    fs::path local = model_folder() / "manifest.json";
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as having no manifest, and the
    // built-in one answers.
    if (fs::exists(local, ec)) {
      // The local manifest wins file by file: a name it does not list is still looked up in the
      // built-in one. One that exists but is damaged throws, and does not fall through.
      if (auto entry = lookup_in_manifest(read_manifest(local), file_name)) return entry;
    }
    return lookup_in_manifest(builtin_, file_name);
  }

 private:
  ordered_json builtin_;
};

}  // namespace

std::optional<RecordEntry> lookup_in_manifest(const ordered_json& manifest, const std::string& file_name) {
  if (!manifest.is_object()) throw ValueError("a model manifest must be a JSON object");
  // Files may also sit under a "files" member.
  const ordered_json& files =
      manifest.contains("files") && manifest["files"].is_object() ? manifest["files"] : manifest;
  auto it = files.find(file_name);
  // No entry is an ordinary answer here, which lets the caller ask the next manifest; an entry of
  // the wrong type is an error.
  if (it == files.end()) return std::nullopt;
  if (!it->is_object()) throw ValueError("the manifest record of " + file_name + " is not an object");
  // The address starts out empty, so each early way out below returns the record without one. The
  // file can then still be checked on disk or restored from a shipped copy.
  RecordEntry entry{*it, std::nullopt};
  // Without a usable generation or query there is no address; the download refuses it.
  try {
    std::string query;
    if (auto q = it->find("query"); q != it->end()) {
      if (!q->is_string()) return entry;
      query = q->get<std::string>();
    }
    entry.address = v17_address_prefix(file_name, entry.record) + query;
  } catch (const std::exception&) {
  }
  return entry;
}

std::shared_ptr<const RecordSource> manifest_record_source(ordered_json builtin) {
  return std::make_shared<const ManifestRecordSource>(std::move(builtin));
}

std::shared_ptr<const RecordSource> default_record_source() {
  static const auto source = manifest_record_source(builtin_manifest());
  return source;
}

std::shared_ptr<const RecordSource> record_source() {
  std::lock_guard lock(g_settings_mutex);
  // default_record_source takes no lock of its own, so calling it with the mutex held cannot
  // deadlock.
  return g_source ? g_source : default_record_source();
}

void set_record_source(std::shared_ptr<const RecordSource> source) {
  std::lock_guard lock(g_settings_mutex);
  g_source = std::move(source);
}

std::vector<fs::path> shipped_model_dirs() {
  std::lock_guard lock(g_settings_mutex);
  // Returns a copy, so a caller can walk the list after the lock is gone while another thread sets
  // a new one.
  if (g_shipped_dirs) return *g_shipped_dirs;
  std::vector<fs::path> dirs;
#ifdef VT_SOURCE_DIR
  if (running_from_build_tree()) dirs.emplace_back(fs::path(VT_SOURCE_DIR) / "models");
#endif
  dirs.emplace_back(generated::kInstalledModelsDir);
  return dirs;
}

void set_shipped_model_dirs(std::optional<std::vector<fs::path>> dirs) {
  std::lock_guard lock(g_settings_mutex);
  g_shipped_dirs = std::move(dirs);
}

// Accepts what Python's int() would take from a JSON value: true gives 1, 12.9 gives 12, and a
// text goes through parse_int. Null, arrays and objects throw TypeError.
std::int64_t record_int(const ModelFileRecord& record, const char* key) {
  if (!record.is_object()) throw TypeError("a model record must be an object");
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(key);
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // JSON numbers above INT64_MAX are held as unsigned; without this test the conversion would
    // turn them negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw OverflowError(std::string(key) + " is too large");
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The bounds lie just inside the 64-bit range of about 9.22e18, because casting a double
    // outside that range is undefined. NaN and infinity are refused as well.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw ValueError(std::string(key) + " is not an integer");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return pycompat::parse_int(v.get<std::string>());
  throw TypeError(std::string(key) + " is not an integer");
}

// For generation 3 this gives the base address followed by "g3/", the file name and "?".
// v17_fetch_model compares a given address with the same text, so both uses must go through this
// function.
std::string v17_address_prefix(const std::string& file_name, const ModelFileRecord& record) {
  return v17_store_base_url() + "g" + std::to_string(record_int(record, "gen")) + "/" + file_name + "?";
}

}  // namespace vantoria::provisioning
