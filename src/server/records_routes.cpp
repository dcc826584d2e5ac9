#include "server/records_routes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "config/env_file.hpp"
#include "config/server_config.hpp"
#include "enrichment/cloud_client.hpp"
#include "enrichment/local_engine.hpp"
#include "records/database.hpp"
#include "server/app.hpp"
#include "server/lifecycle.hpp"
#include "server/result_images.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDatabase = "Database not initialized";
constexpr const char* kImagePrefix = "/api/images/";
constexpr const char* kNotObject = "Request body must be a JSON object";

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

std::int64_t int_param(const http::Request& r, const char* name) { return r.params.at(name).get<std::int64_t>(); }

std::string text_form(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// A JSON-text column that stayed text is decoded; one that does not decode gives `fallback`.
ordered_json decoded(const ordered_json& v, const ordered_json& fallback) {
  if (!v.is_string()) return v;
  try {
    return json::loads(v.get<std::string>());
  } catch (const std::exception&) {
    return fallback;
  }
}

ordered_json get_or(const ordered_json& obj, const char* key, const ordered_json& fallback) {
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  return it != obj.end() ? *it : fallback;
}

// round(value or 0, 3): integers stay integers.
ordered_json seconds_3(const ordered_json& v) {
  if (!json::truthy(v)) return 0;
  if (v.is_number_float()) return pycompat::round_to(v.get<double>(), 3);
  return v;
}

ordered_json plates_of(const ordered_json& record) {
  const ordered_json plates = decoded(get_or(record, "plates", nullptr), ordered_json::array());
  return plates.is_array() ? plates : ordered_json::array();
}

std::vector<std::string> plate_texts(const ordered_json& plates) {
  std::vector<std::string> out;
  for (const auto& p : plates) {
    if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

// The body as a JSON object, else 400 "Request body must be a JSON object".
ordered_json json_object_body(const http::Request& request) {
  ordered_json body;
  try {
    body = json::loads(request.body);
  } catch (const std::exception&) {
    throw http::HttpError(400, kNotObject);
  }
  if (!body.is_object()) throw http::HttpError(400, kNotObject);
  return body;
}

ordered_json matches_of(const std::vector<ordered_json>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& hit : hits) out.push_back({{"plate", hit.at("detected_plate")}, {"label", hit.at("label")}});
  return out;
}

}  // namespace

// ---- Record helpers ----------------------------------------------------------------------

void _enrich_image_urls(ordered_json& record) {
  ordered_json id = get_or(record, "id", nullptr);
  if (!json::truthy(id)) id = get_or(record, "detection_id", nullptr);
  const ordered_json thumb = get_or(record, "thumbnail_path", nullptr);
  record["thumbnail_url"] = json::truthy(thumb) ? ordered_json(kImagePrefix + text_form(thumb)) : ordered_json();
  record["full_image_url"] = nullptr;
  ordered_json crops = ordered_json::array();
  const auto results = state.results_dir.load();
  if (json::truthy(id) && results != nullptr && !results->empty()) {
    const fs::path images = *results / "images";
    const std::string stem = text_form(id);
    std::error_code ec;
    if (fs::exists(images / (stem + "_full.jpg"), ec)) record["full_image_url"] = kImagePrefix + stem + "_full.jpg";
    for (int i = 0;; ++i) {
      const std::string name = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!fs::exists(images / name, ec)) break;
      crops.push_back(kImagePrefix + name);
    }
  }
  record["crop_urls"] = std::move(crops);
  for (const auto& [from, to] : {std::pair{"processing_time", "processing_sec"},
                                 std::pair{"detector_time", "detector_sec"}, std::pair{"ocr_time", "ocr_sec"}}) {
    if (record.contains(from)) record[to] = seconds_3(record[from]);
  }
}

void _enrich_watchlist_data(std::vector<ordered_json>& records) {
  const auto db = state.db.load();
  if (db == nullptr || records.empty()) return;
  // One read of the watchlist per page: opening the database per record made a page 50x slower.
  const auto watchlist = db->watchlist_rows();
  for (auto& record : records) {
    const auto plates = plate_texts(plates_of(record));
    record["watchlist_alerts"] = plates.empty() || watchlist.empty()
                                     ? ordered_json::array()
                                     : matches_of(records::ANPRDatabase::match_watchlist(plates, watchlist));
  }
}

// ---- Statistics ----------------------------------------------------------------------------

http::Response stats(http::Request&) {
  const auto db = state.db.load();
  if (db == nullptr) return http::json({{"error", kNoDatabase}});
  ordered_json out = db->get_statistics();
  out["uptime"] = pycompat::round_to(wall_clock_seconds() - state.start_time, 2);
  out["requests_served"] = state.request_count.load();
  return http::json(out);
}

http::Response stats_chart(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) {
    return http::json({{"hourly", ordered_json::array()}, {"top_plates", ordered_json::array()}, {"success_rate", 0}});
  }
  ordered_json out = ordered_json::object();
  // A thousand years either way already covers every stored detection, or none; far beyond, the
  // bound would be a date that cannot be written.
  constexpr std::int64_t kHoursInAThousandYears = 24LL * 366 * 1000;
  const std::int64_t period = std::clamp(int_param(request, "period"), -kHoursInAThousandYears, kHoursInAThousandYears);
  out["hourly"] = db->get_hourly_stats(period);
  out["top_plates"] = db->get_top_plates(5);
  const ordered_json s = db->get_statistics();
  const auto total = s.value("total_detections", std::int64_t{0});
  const auto ok = s.value("successful_detections", std::int64_t{0});
  out["success_rate"] =
      total > 0 ? ordered_json(pycompat::round_to(static_cast<double>(ok) / static_cast<double>(total) * 100, 1))
                : ordered_json(0);
  return http::json(out);
}

// ---- History -------------------------------------------------------------------------------

namespace {

http::Response served(std::vector<ordered_json> records) {
  for (auto& r : records) _enrich_image_urls(r);
  _enrich_watchlist_data(records);
  return http::json(ordered_json(std::move(records)));
}

// Batch ids: an integer stays, a decimal text is parsed, a fraction is truncated; anything else
// (booleans included) is refused instead of failing the request.
std::vector<std::int64_t> batch_ids(const ordered_json& ids) {
  std::size_t index = 0;
  const ordered_json* element = nullptr;
  const auto refuse = [&] {
    std::string shown = json::dumps(*element);
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    return http::HttpError(400, "ids[" + std::to_string(index) + "] is not a detection id (a whole number): " + shown);
  };
  std::vector<std::int64_t> out;
  for (const auto& v : ids) {
    element = &v;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw refuse();
      out.push_back(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      const double d = std::trunc(v.get<double>());
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw refuse();
      out.push_back(static_cast<std::int64_t>(d));
    } else if (v.is_string()) {
      try {
        out.push_back(pycompat::parse_int(v.get<std::string>()));
      } catch (const std::exception&) {
        throw refuse();
      }
    } else {
      throw refuse();
    }
    ++index;
  }
  return out;
}

}  // namespace

http::Response history(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  records::HistoryQuery q;
  q.limit = clamp(int_param(request, "limit"), 1, 1000);
  q.offset = std::max<std::int64_t>(0, int_param(request, "offset"));
  return served(db->get_history(q));
}

http::Response history_search(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  const auto& p = request.params;
  const auto optional_text = [&](const char* name) -> std::optional<std::string> {
    const auto& v = p.at(name);
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  };
  records::SearchQuery q;
  q.query = p.at("q").get<std::string>();
  q.date_from = optional_text("date_from");
  q.date_to = optional_text("date_to");
  q.min_confidence = p.at("min_confidence").get<double>();
  q.mmc_make = p.at("mmc_make").get<std::string>();
  q.mmc_model = p.at("mmc_model").get<std::string>();
  q.mmc_color = p.at("mmc_color").get<std::string>();
  q.mmc_type = p.at("mmc_type").get<std::string>();
  q.mmc_nation = p.at("mmc_nation").get<std::string>();
  q.mmc_side = p.at("mmc_side").get<std::string>();
  q.limit = clamp(int_param(request, "limit"), 1, 1000);
  q.offset = std::max<std::int64_t>(0, int_param(request, "offset"));
  return served(db->search_plates(q));
}

namespace {

constexpr std::array<const char*, 6> kAttributeKeys = {"mmc_make", "mmc_model",        "mmc_color",
                                                       "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};

std::vector<ordered_json> export_rows(const records::ANPRDatabase& db, std::int64_t limit) {
  records::HistoryQuery q;
  q.limit = limit;
  const auto detections = db.get_history(q);
  const auto watchlist = db.watchlist_rows();
  std::vector<ordered_json> rows;
  for (const auto& d : detections) {
    ordered_json mmc = get_or(d, "mmc_data", nullptr);
    mmc = json::truthy(mmc) ? decoded(mmc, ordered_json::object()) : ordered_json::object();
    ordered_json per_plate = get_or(mmc, "per_plate", ordered_json::array());
    if (!per_plate.is_array()) per_plate = ordered_json::array();
    const auto list_of = [&](const char* key) {
      ordered_json v = get_or(d, key, nullptr);
      v = json::truthy(v) ? decoded(v, ordered_json::array()) : ordered_json::array();
      return v.is_array() ? v : ordered_json::array();
    };
    const ordered_json plates = list_of("plates");
    const ordered_json confidences = list_of("confidences");
    const ordered_json bboxes = list_of("bboxes");
    const auto texts = plate_texts(plates);
    const auto hits =
        texts.empty() ? std::vector<ordered_json>{} : records::ANPRDatabase::match_watchlist(texts, watchlist);
    const std::size_t n = std::max<std::size_t>(plates.size(), 1);
    for (std::size_t i = 0; i < n; ++i) {
      const ordered_json item =
          i < per_plate.size() && per_plate[i].is_object() ? per_plate[i] : ordered_json::object();
      const ordered_json plate = i < plates.size() ? plates[i] : ordered_json("");
      ordered_json row = ordered_json::object();
      row["detection_id"] = get_or(d, "id", nullptr);
      row["timestamp"] = get_or(d, "timestamp", "");
      row["plate"] = plate;
      row["confidence"] = i < confidences.size() ? confidences[i] : ordered_json(0);
      row["bbox"] = i < bboxes.size() ? bboxes[i] : ordered_json::array();
      row["processing_sec"] = seconds_3(get_or(d, "processing_time", 0));
      row["detector_sec"] = seconds_3(get_or(d, "detector_time", 0));
      row["ocr_sec"] = seconds_3(get_or(d, "ocr_time", 0));
      for (const char* key : kAttributeKeys) row[key] = get_or(item, key, "");
      row["watchlist_label"] = "";
      for (const auto& hit : hits) {
        if (hit.at("detected_plate") == plate) {
          row["watchlist_label"] = hit.at("label");
          break;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string csv_number(const ordered_json& v) {
  if (v.is_number_float()) return pycompat::float_repr(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string csv_field(const ordered_json& v) {
  std::string text;
  if (v.is_null()) return text;
  if (v.is_string()) {
    text = v.get<std::string>();
    // A spreadsheet runs a cell that starts like a formula; enrichment texts come from outside.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) text.insert(0, "'");
  } else if (v.is_number() || v.is_boolean()) {
    text = csv_number(v);
  } else {
    text = json::dumps(v);
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string to_csv(const std::vector<ordered_json>& rows) {
  if (rows.empty()) return "detection_id,timestamp,plate,confidence\n";
  std::string out;
  bool first = true;
  for (auto it = rows.front().begin(); it != rows.front().end(); ++it) {
    out += (first ? "" : ",") + csv_field(it.key());
    first = false;
  }
  out += "\r\n";
  for (const auto& row : rows) {
    first = true;
    for (auto it = row.begin(); it != row.end(); ++it) {
      std::string cell;
      if (it.key() == "bbox" && it->is_array()) {
        // Numbers only: nothing to quote or guard.
        for (const auto& n : *it) cell += (cell.empty() ? "" : "|") + csv_number(n);
      } else {
        cell = csv_field(*it);
      }
      out += (first ? "" : ",") + cell;
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

http::Response history_export(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  std::int64_t limit = int_param(request, "limit");
  if (limit <= 0) limit = 999999999;
  const auto rows = export_rows(*db, limit);
  if (request.params.at("fmt") != "csv") return http::json(ordered_json(rows));
  http::Response r = http::text(200, to_csv(rows), "text/csv; charset=utf-8");
  r.headers.push_back({"Content-Disposition", "attachment; filename=anpr_history.csv"});
  return r;
}

http::Response history_detail(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  auto record = db->get_detection(int_param(request, "detection_id"));
  if (!record) throw http::HttpError(404, "Detection not found");
  std::vector<ordered_json> one{std::move(*record)};
  _enrich_image_urls(one[0]);
  _enrich_watchlist_data(one);
  return http::json(one[0]);
}

http::Response history_delete(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  const std::int64_t id = int_param(request, "detection_id");
  if (!db->delete_detection(id)) throw http::HttpError(404, "Detection not found");
  remove_detection_images(id);
  return http::json({{"deleted", true}});
}

http::Response history_batch_delete(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  const ordered_json body = json_object_body(request);
  const ordered_json ids = get_or(body, "ids", ordered_json::array());
  if (!ids.is_array() || ids.empty()) throw http::HttpError(400, "ids must be a non-empty list");
  const auto converted = batch_ids(ids);
  const std::int64_t deleted = db->delete_detections(converted);
  remove_detection_images(converted);
  return http::json({{"deleted", deleted}});
}

// ---- Watchlist and alerts ------------------------------------------------------------------

namespace {

ordered_json field_problem(const char* type, const char* field, const char* msg, const ordered_json& input) {
  return {{"type", type}, {"loc", {"body", field}}, {"msg", msg}, {"input", input}};
}

}  // namespace

http::Response watchlist_list(http::Request&) {
  const auto db = state.db.load();
  return http::json(db == nullptr ? ordered_json::array() : ordered_json(db->get_watchlist()));
}

http::Response watchlist_add(http::Request& request) {
  const ordered_json& item = request.params.at("item");
  ordered_json problems = ordered_json::array();
  const auto it_plate = item.find("plate");
  if (it_plate == item.end()) {
    problems.push_back(field_problem("missing", "plate", "Field required", item));
  } else if (!it_plate->is_string()) {
    problems.push_back(field_problem("string_type", "plate", "Input should be a valid string", *it_plate));
  }
  const auto it_label = item.find("label");
  if (it_label != item.end() && !it_label->is_string()) {
    problems.push_back(field_problem("string_type", "label", "Input should be a valid string", *it_label));
  }
  if (!problems.empty()) return http::json(422, {{"detail", problems}});
  const std::string plate = it_plate->get<std::string>();
  const std::string label = it_label != item.end() ? it_label->get<std::string>() : "";

  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(503, kNoDatabase);
  if (pycompat::strip(plate).empty()) throw http::HttpError(400, "Plate text is required");
  std::int64_t id = 0;
  try {
    id = db->add_watchlist(plate, label);
  } catch (const ValueError& e) {
    throw http::HttpError(400, e.what());  // an entry over its bounds, or a full list
  }
  add_log("Watchlist: added '" + console::clipped(plate) + "' [" + console::clipped(label) + "]", "info");
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["plate"] = pycompat::strip(pycompat::upper(plate));
  out["label"] = label;
  return http::json(out);
}

http::Response watchlist_remove(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) throw http::HttpError(503, kNoDatabase);
  const std::int64_t id = int_param(request, "watchlist_id");
  if (!db->remove_watchlist(id)) throw http::HttpError(404, "Watchlist entry not found");
  add_log("Watchlist: removed entry #" + std::to_string(id), "info");
  return http::json({{"deleted", true}});
}

http::Response alerts_list(http::Request& request) {
  const auto db = state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  auto alerts = db->get_alerts(clamp(int_param(request, "limit"), 1, 500));
  for (auto& alert : alerts) {
    const ordered_json det_id = get_or(alert, "detection_id", nullptr);
    if (!det_id.is_number_integer() || det_id.get<std::int64_t>() == 0) continue;
    const auto det = db->get_detection(det_id.get<std::int64_t>());
    if (!det) continue;
    ordered_json mmc = get_or(*det, "mmc_data", nullptr);
    mmc = json::truthy(mmc) ? decoded(mmc, ordered_json::object()) : ordered_json::object();
    ordered_json per_plate = get_or(mmc, "per_plate", ordered_json::array());
    if (!per_plate.is_array()) per_plate = ordered_json::array();
    const ordered_json plates = plates_of(*det);
    std::size_t index = 0;
    for (std::size_t i = 0; i < plates.size(); ++i) {
      if (plates[i] == get_or(alert, "plate", nullptr)) {
        index = i;
        break;
      }
    }
    const ordered_json item =
        index < per_plate.size() && per_plate[index].is_object() ? per_plate[index] : ordered_json::object();
    if (!json::truthy(get_or(item, "mmc_make", nullptr))) continue;
    for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) alert[key] = get_or(item, key, "");
  }
  return http::json(ordered_json(std::move(alerts)));
}

http::Response alerts_count(http::Request&) {
  const auto db = state.db.load();
  return http::json({{"count", db == nullptr ? 0 : db->get_alert_count(true)}});
}

http::Response alerts_mark_read(http::Request&) {
  const auto db = state.db.load();
  return http::json({{"marked", db == nullptr ? 0 : db->mark_alerts_read()}});
}

// ---- Enrichment status and backend switch --------------------------------------------------

namespace {

std::mutex g_switch_mutex;

}  // namespace

http::Response mmc_status(http::Request&) {
  const auto client = state.mmc.load();
  const std::string backend = state.mmc_backend.get();
  ordered_json out = ordered_json::object();
  out["available"] = client != nullptr;
  out["backend"] = backend;
  out["usage"] = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";
  if (backend == "local") {
    const auto* local = dynamic_cast<const enrichment::vt_anpr_mmc_local*>(client.get());
    out["local_server_url"] = local != nullptr ? local->server_url() : "";
    out["local_model"] = "qwen3-vl-2b";
    return http::json(out);
  }
  const bool known = !_query_mmc_usage().empty();
  const std::int64_t calls = state.mmc_calls_today.load();
  const std::int64_t limit = state.mmc_daily_limit.load();
  const bool exhausted = mmc_quota_exhausted();
  out["quota_exhausted"] = exhausted;
  out["usage_known"] = known;
  out["mmc_calls_today"] = calls;
  out["mmc_daily_limit"] = limit;
  out["mmc_remaining"] = std::max<std::int64_t>(0, limit - calls);
  if (exhausted) out["message"] = "MMC daily quota exhausted. Quota resets daily.";
  return http::json(out);
}

http::Response set_mmc_backend(http::Request& request) {
  const ordered_json body = json_object_body(request);
  const ordered_json word = get_or(body, "backend", "");
  const std::string backend = word.is_string() ? pycompat::lower(word.get<std::string>()) : "";
  if (backend != "cloud" && backend != "local") throw http::HttpError(400, "backend must be 'cloud' or 'local'");
  const ordered_json creds = server_credentials();
  if (!json::truthy(get_or(creds, "username", nullptr)) || !json::truthy(get_or(creds, "signature", nullptr))) {
    throw http::HttpError(400, "Credentials not configured");
  }

  // One switch at a time: at most one client is built and the replaced one is always released.
  std::lock_guard lock(g_switch_mutex);
  const ordered_json config = state.config.update([&](ordered_json& tree) {
    if (!tree.is_object()) tree = ordered_json::object();
    if (!tree.contains("mmc") || !tree["mmc"].is_object()) tree["mmc"] = ordered_json::object();
    tree["mmc"]["backend"] = backend;
    tree["mmc"]["enabled"] = true;
    return tree;
  });
  const bool success = _init_mmc(config, creds);
  if (success) {
    // Only these two keys change in the file's own tree: overrides from the environment or the
    // command line (a secret, a port, a resized worker count) never reach the file.
    try {
      config::update_config({{"mmc", {{"backend", backend}, {"enabled", true}}}}, app_settings().config_file);
    } catch (const std::exception& e) {
      add_log(std::string("Could not save configuration: ") + e.what(), "warning");
    }
  }
  ordered_json out = ordered_json::object();
  out["success"] = success;
  out["backend"] = state.mmc_backend.get();
  out["available"] = success;
  return http::json(out);
}

// ---- Log view and live events --------------------------------------------------------------

http::Response logs(http::Request& request) {
  const auto records = state.log_queue.newest(static_cast<std::size_t>(clamp(int_param(request, "limit"), 1, 500)));
  ordered_json out = ordered_json::array();
  for (const auto& r : records) out.push_back(*r);
  return http::json(out);
}

namespace {

constexpr int kMaxEventStreams = 16;
constexpr auto kEventWait = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(15);

std::atomic<int> g_open_streams{0};

// One open stream: its queue stays registered exactly as long as this lives.
struct EventStream {
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  int socket_fd = -1;
  bool greeted = false;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();

  explicit EventStream(int fd) : socket_fd(fd) { _sse_subscribers.add(queue); }
  ~EventStream() {
    _sse_subscribers.remove(queue);
    --g_open_streams;
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  std::string next() {
    if (!greeted) {
      greeted = true;
      return "event: connected\ndata: {}\n\n";
    }
    while (!http::stopping() && !http::peer_closed(socket_fd)) {
      // A fixed wait, not woken by an arrival: a burst larger than the queue within one wait
      // reaches the client as its newest events only, so one client's backlog stays bounded.
      std::this_thread::sleep_for(kEventWait);
      std::string out;
      for (auto e = queue->pop(std::chrono::milliseconds(0)); e; e = queue->pop(std::chrono::milliseconds(0))) {
        out += "data: " + json::dumps(**e) + "\n\n";
      }
      const auto now = std::chrono::steady_clock::now();
      // A silent stream still writes now and then, so a peer that vanished is noticed.
      if (out.empty() && now - last_write >= kKeepAlive) out = ": keep-alive\n\n";
      if (!out.empty()) {
        last_write = now;
        return out;
      }
    }
    return "";
  }
};

}  // namespace

http::Response sse_events(http::Request& request) {
  if (++g_open_streams > kMaxEventStreams) {
    --g_open_streams;
    throw http::HttpError(503, "Too many event streams");
  }
  std::shared_ptr<EventStream> stream;
  try {
    stream = std::make_shared<EventStream>(request.socket_fd);
  } catch (...) {
    --g_open_streams;
    throw;
  }
  http::Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  r.stream = [stream] { return stream->next(); };
  return r;
}

// ---- Worker pool, health check, configuration view -----------------------------------------

http::Response get_threads(http::Request&) {
  const auto pool = executor.load();
  ordered_json out = ordered_json::object();
  out["threads"] = pool != nullptr ? pool->size() : app_settings().threads;
  out["active"] = pool != nullptr ? static_cast<std::int64_t>(pool->queued()) : 0;
  return http::json(out);
}

namespace {
std::mutex g_resize_mutex;
}

http::Response set_threads(http::Request& request) {
  const std::int64_t count = int_param(request, "count");
  if (count < 1 || count > 32) throw http::HttpError(400, "Thread count must be between 1 and 32");
  std::lock_guard lock(g_resize_mutex);
  auto fresh = std::make_shared<WorkerPool>(static_cast<int>(count));
  // The new pool takes recognitions at once; the old one finishes what it holds meanwhile.
  const auto old = executor.exchange(std::move(fresh));
  const int previous = old != nullptr ? old->size() : app_settings().threads;
  state.config.update([&](ordered_json& tree) {
    if (tree.is_object() && tree.contains("server") && tree["server"].is_object()) tree["server"]["threads"] = count;
  });
  if (old != nullptr) old->shutdown(true);
  add_log("Thread pool resized: " + std::to_string(previous) + " -> " + std::to_string(count), "info");
  ordered_json out = ordered_json::object();
  out["threads"] = count;
  out["previous"] = previous;
  return http::json(out);
}

http::Response health_check(http::Request&) {
  if (auto monitor = health_monitor.load()) return http::json(monitor->check());
  const bool detector = state.detector.load() != nullptr;
  const bool loaded = detector && state.ocr.load() != nullptr;
  ordered_json out = ordered_json::object();
  out["healthy"] = loaded;
  out["model_loaded"] = loaded;
  out["uptime"] = pycompat::round_to(wall_clock_seconds() - state.start_time, 2);
  return http::json(out);
}

namespace {

bool secret_name(const std::string& key) {
  const std::string k = pycompat::lower(key);
  for (const char* word : {"secret", "key", "token", "password"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

void mask_secrets(ordered_json& node) {
  if (node.is_array()) {
    for (auto& item : node) mask_secrets(item);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (secret_name(it.key())) {
      *it = "***";
    } else {
      mask_secrets(*it);
    }
  }
}

}  // namespace

http::Response get_config(http::Request&) {
  ordered_json view = state.config.get();
  if (view.is_object()) view.erase("credentials");
  mask_secrets(view);
  return http::json(view);
}

}  // namespace vantoria::server
