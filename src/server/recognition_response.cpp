/*
 * Shapes the JSON answer of a recognition call. response_frame() lays out the members with null,
 * zero or empty values, and both builders start from it and overwrite what they know, so success
 * and error answers have the same members in the same order. without_nulls() is a separate last
 * step for callers that want the shorter form.
 */
#include "server/recognition_response.hpp"

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::server {

namespace {

constexpr const char* kVehicleFields[] = {
    "mmc_make",         "mmc_make_conf",        "mmc_model",        "mmc_model_conf",
    "mmc_color",        "mmc_color_conf",       "mmc_type",         "mmc_type_conf",
    "mmc_plate",        "mmc_plate_conf",       "mmc_plate_nation", "mmc_plate_nation_conf",
    "mmc_vehicle_side", "mmc_vehicle_side_conf"};
constexpr const char* kUsageFields[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                        "mmc_calls_today", "mmc_request_id",  "mmc_error"};

const ordered_json& need(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// Rounds floats alone, to three decimals: 0.12345 becomes 0.123, while an integer 0 stays the
// integer 0.
ordered_json rounded(const ordered_json& value) {
  if (value.is_number_float()) return pycompat::round_to(value.get<double>(), 3);
  return value;
}

ordered_json value_or_null(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? ordered_json(nullptr) : *it;
}

ordered_json detection_result(const ordered_json& plate) {
  ordered_json r = ordered_json::object();
  // The four recognition values must be present; the vehicle fields may be absent, since
  // enrichment may not have run.
  r["plate_text"] = need(plate, "ocr");
  r["confidence"] = need(plate, "ocr_conf");
  r["bbox"] = need(plate, "ltrb");
  r["detection_confidence"] = need(plate, "ltrb_conf");
  for (const char* key : kVehicleFields) r[key] = value_or_null(plate, key);
  return r;
}

// ordered_json keeps insertion order and a later assignment replaces a value in place, so the
// order of the lines here is the order of the members in the answer.
ordered_json response_frame(bool success) {
  ordered_json r = ordered_json::object();
  r["success"] = success;
  r["detection_id"] = nullptr;
  r["timestamp"] = pycompat::now_iso_local();
  r["results"] = ordered_json::array();
  r["processing_sec"] = 0;
  r["detector_sec"] = 0;
  r["ocr_sec"] = 0;
  for (const char* key : kUsageFields) r[key] = nullptr;
  r["error"] = nullptr;
  return r;
}

}  // namespace

ordered_json _build_response(const ordered_json& result) {
  ordered_json plates = ordered_json::array();
  for (const auto& plate : need(result, "results")) plates.push_back(detection_result(plate));
  ordered_json r = response_frame(true);
  r["detection_id"] = value_or_null(result, "detection_id");
  r["results"] = std::move(plates);
  r["processing_sec"] = rounded(need(result, "processing_sec"));
  r["detector_sec"] = rounded(need(result, "detector_sec"));
  r["ocr_sec"] = rounded(need(result, "ocr_sec"));
  for (const char* key : kUsageFields) r[key] = value_or_null(result, key);
  return r;
}

ordered_json _error_response(const std::string& error) {
  ordered_json r = response_frame(false);
  r["error"] = error;
  return r;
}

ordered_json without_nulls(const ordered_json& response) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : response.items()) {
    if (v.is_null()) continue;
    // Goes down into results alone: a null nested in another member stays. An empty results array
    // is kept, so an answer without plates still has the member.
    if (k == "results" && v.is_array()) {
      ordered_json plates = ordered_json::array();
      for (const auto& p : v) plates.push_back(without_nulls(p));
      out[k] = std::move(plates);
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace vantoria::server
