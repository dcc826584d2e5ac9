#include "server/lifecycle.hpp"

#include <exception>
#include <string>

#include "common/errors.hpp"
#include "config/env_file.hpp"
#include "recognition/detector.hpp"
#include "recognition/reader.hpp"

namespace vantoria::server {

namespace {

std::string text_of(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A required key: its absence is an error naming the key, as an indexed read would raise.
const ordered_json& required(const ordered_json& section, const char* key) {
  if (!section.is_object() || !section.contains(key)) throw KeyError(std::string("'") + key + "'");
  return section.at(key);
}

recognition::Threshold threshold_of(const ordered_json& value) {
  if (value.is_number_integer()) return recognition::Threshold(static_cast<int>(value.get<std::int64_t>()));
  if (value.is_number()) return recognition::Threshold(value.get<double>());
  throw TypeError("confidence must be a number");
}

// Stand-in until the enrichment client lifecycle is built: no client.
void init_mmc_placeholder(const ordered_json&, const ordered_json&) {}

}  // namespace

bool init_models(const ordered_json& config) {
  const ordered_json creds = config::load_credentials();
  const ordered_json& models = required(config, "models");
  const std::string detector_version = text_of(required(models, "detector_version"));
  const std::string ocr_version = text_of(required(models, "ocr_version"));
  const std::string backend_shown = models.contains("backend") ? text_of(models["backend"]) : "cpu";
  add_log("Loading detector " + detector_version + " (" + text_of(required(models, "detector_model")) +
          ", backend=" + backend_shown + ")...");
  add_log("Loading OCR " + ocr_version + " (" + text_of(required(models, "ocr_model")) +
          ", region=" + text_of(required(models, "region")) + ", backend=" + backend_shown + ")...");
  try {
    if (detector_version != "v17" || ocr_version != "v17") {
      throw RuntimeError("Removed in vantoria-anpr 4.0: " + detector_version + "/" + ocr_version +
                         " models. Set detector_version and ocr_version to v17.");
    }
    const std::string backend = text_of(required(models, "backend"));
    const recognition::Threshold confidence = threshold_of(required(models, "confidence"));
    // Built into locals and published together, so a failed load never leaves half a pair.
    std::shared_ptr<recognition::vt_anpr_detector_v17_base> detector =
        recognition::vt_anpr_detector_v17(text_of(required(models, "detector_model")), backend, confidence, 0.5);
    std::shared_ptr<recognition::vt_anpr_ocr_v17_base> reader =
        recognition::vt_anpr_ocr_v17(text_of(required(models, "ocr_model")), text_of(required(models, "region")),
                                     backend);
    state.detector.store(std::move(detector));
    state.ocr.store(std::move(reader));
    state.default_region.set(text_of(models["region"]));
    add_log("Models loaded successfully!", "success");
    auto login_text = [&](const char* key) {
      return creds.contains(key) && creds[key].is_string() ? creds[key].get<std::string>() : std::string();
    };
    state.mmc_user_id.set(login_text("username"));
    state.mmc_signature.set(login_text("signature"));
    init_mmc_placeholder(config, creds);
    return true;
  } catch (const std::exception& e) {
    add_log(std::string("Failed to load models: ") + e.what(), "error");
    return false;
  }
}

void _release_mmc() { state.mmc.store(nullptr); }

std::shared_ptr<HealthMonitorRole> make_health_monitor(const ordered_json&, double, int) { return nullptr; }

}  // namespace vantoria::server
