/*
 * Answers the statistics, detection history, watchlist and alert requests and holds the table that
 * binds them to their handlers. A handler loads the database handle from the shared state, reads
 * parameters that the route table declares, runs the query and reshapes the rows into JSON or CSV.
 * Detection rows shown to a client pass through two helpers that add image links, rounded timings
 * and watchlist matches. Columns such as plates may arrive as arrays or as JSON text, so they are
 * normalised before use. Without a database, list requests return empty results, while requests
 * that name or change a record fail with an HTTP error.
 */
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
#include "server/lifecycle.hpp"
#include "server/result_images.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

// Shared by the handlers, as a plain error field in the statistics reply and as the message of the
// 404 and 503 errors elsewhere.
constexpr const char* kNoDatabase = "Database not initialized";
constexpr const char* kImagePrefix = "/api/images/";

// The lower bound is applied last, so it would win if the bounds ever crossed.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

// The lookup throws for a name that is absent, so a name used here must also be declared in the
// handler's entry in the route table.
std::int64_t int_param(const http::Request& r, const char* name) { return r.params.at(name).get<std::int64_t>(); }

// A string is returned bare because dumping it would add JSON quotes, which would end up inside
// file names and URLs. The integer 42 gives 42, and the string 42 gives the same text.
std::string text_form(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// A JSON-text column that stayed text is decoded; one that does not decode gives `fallback`.
ordered_json decoded(const ordered_json& v, const ordered_json& fallback) {
  // Values that are not strings, null included, come back unchanged, so callers still have to
  // check the type of the result.
  if (!v.is_string()) return v;
  try {
    return json::loads(v.get<std::string>());
  } catch (const std::exception&) {
    return fallback;
  }
}

// The fallback covers a missing key or a parent that is not an object. A key that is present with
// null returns null, which is why callers test the result again.
ordered_json get_or(const ordered_json& obj, const char* key, const ordered_json& fallback) {
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  return it != obj.end() ? *it : fallback;
}

// round(value or 0, 3): integers stay integers.
ordered_json seconds_3(const ordered_json& v) {
  // Null and other falsy values become integer 0, so a detection without a timing still shows a
  // number.
  if (!json::truthy(v)) return 0;
  if (v.is_number_float()) return pycompat::round_to(v.get<double>(), 3);
  return v;
}

// Null, undecodable text and decoded values of another type all end as an empty array, so callers
// can iterate without checking.
ordered_json plates_of(const ordered_json& record) {
  const ordered_json plates = decoded(get_or(record, "plates", nullptr), ordered_json::array());
  return plates.is_array() ? plates : ordered_json::array();
}

// Entries that are not strings are dropped, so positions here can differ from those in the source
// array. Match the result by text, not by index.
std::vector<std::string> plate_texts(const ordered_json& plates) {
  std::vector<std::string> out;
  for (const auto& p : plates) {
    if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

// Reduces the matcher's hits to the two fields clients receive. Both keys must be present in a
// hit, since the lookup throws otherwise.
ordered_json matches_of(const std::vector<ordered_json>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& hit : hits) out.push_back({{"plate", hit.at("detected_plate")}, {"label", hit.at("label")}});
  return out;
}

}  // namespace

// ---- Record helpers ----------------------------------------------------------------------

void _enrich_image_urls(ServerContext& ctx, ordered_json& record) {
  // Detection rows carry their key as id. Rows without a usable one fall back to detection_id, and
  // if that is falsy too, no files are looked up.
  ordered_json id = get_or(record, "id", nullptr);
  if (!json::truthy(id)) id = get_or(record, "detection_id", nullptr);
  const ordered_json thumb = get_or(record, "thumbnail_path", nullptr);
  // Built from the stored path alone, without checking the disk, unlike the full image and the
  // crops below.
  record["thumbnail_url"] = json::truthy(thumb) ? ordered_json(kImagePrefix + text_form(thumb)) : ordered_json();
  // Set before the lookup so that the key exists, as null, even when the directory is unset or the
  // file is absent.
  record["full_image_url"] = nullptr;
  ordered_json crops = ordered_json::array();
  const auto results = ctx.state.results_dir.load();
  if (json::truthy(id) && results != nullptr && !results->empty()) {
    const fs::path images = *results / "images";
    const std::string stem = text_form(id);
    // The overloads taking an error code report a failed check as false instead of throwing, so an
    // unreadable directory only costs the links, not the whole reply.
    std::error_code ec;
    if (fs::exists(images / (stem + "_full.jpg"), ec)) record["full_image_url"] = kImagePrefix + stem + "_full.jpg";
    // Crops are numbered from 0 and the scan ends at the first missing number. With 7_crop_0.jpg
    // and 7_crop_1.jpg on disk it probes index 2, stops, and lists two URLs. Files after a gap are
    // not listed.
    for (int i = 0;; ++i) {
      const std::string name = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!fs::exists(images / name, ec)) break;
      crops.push_back(kImagePrefix + name);
    }
  }
  record["crop_urls"] = std::move(crops);
  // The rounded value goes under a second key and the source key stays as it was. Timings absent
  // from the record add nothing.
  for (const auto& [from, to] : {std::pair{"processing_time", "processing_sec"},
                                 std::pair{"detector_time", "detector_sec"}, std::pair{"ocr_time", "ocr_sec"}}) {
    if (record.contains(from)) record[to] = seconds_3(record[from]);
  }
}

void _enrich_watchlist_data(ServerContext& ctx, std::vector<ordered_json>& records) {
  const auto db = ctx.state.db.load();
  // With no database the records are left without a watchlist_alerts key. With one, the loop below
  // sets the key on each record, to an empty array when nothing matches.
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

namespace {

// ---- Statistics ----------------------------------------------------------------------------

http::Response stats(ServerContext& ctx, http::Request&) {
  const auto db = ctx.state.db.load();
  // The missing database is reported in the body here, not as a thrown HTTP error.
  if (db == nullptr) return http::json({{"error", kNoDatabase}});
  ordered_json out = db->get_statistics();
  // Uptime and the request counter come from the running process and are added to the figures read
  // from the database.
  out["uptime"] = pycompat::round_to(wall_clock_seconds() - ctx.state.start_time, 2);
  out["requests_served"] = ctx.state.request_count.load();
  return http::json(out);
}

http::Response stats_chart(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) {
    // Same keys as the normal reply, so a client can draw an empty chart without a special case.
    return http::json({{"hourly", ordered_json::array()}, {"top_plates", ordered_json::array()}, {"success_rate", 0}});
  }
  ordered_json out = ordered_json::object();
  // A thousand years either way already covers every stored detection, or none; far beyond, the
  // bound would be a date that cannot be written.
  constexpr std::int64_t kHoursInAThousandYears = 24LL * 366 * 1000;
  // The bound is 8,784,000 hours in either direction. Ordinary values such as the default 24 pass
  // through untouched.
  const std::int64_t period = std::clamp(int_param(request, "period"), -kHoursInAThousandYears, kHoursInAThousandYears);
  out["hourly"] = db->get_hourly_stats(period);
  out["top_plates"] = db->get_top_plates(5);
  const ordered_json s = db->get_statistics();
  const auto total = s.value("total_detections", std::int64_t{0});
  const auto ok = s.value("successful_detections", std::int64_t{0});
  // A percentage with one decimal: 30 successful out of 40 gives 75.0. The test on the total
  // avoids dividing by zero in an empty database.
  out["success_rate"] =
      total > 0 ? ordered_json(pycompat::round_to(static_cast<double>(ok) / static_cast<double>(total) * 100, 1))
                : ordered_json(0);
  return http::json(out);
}

// ---- History -------------------------------------------------------------------------------

http::Response served(ServerContext& ctx, std::vector<ordered_json> records) {
  // Takes the records by value because both helpers write into them. Links are added one record at
  // a time, while the watchlist step needs the whole page so that it can read the list once.
  for (auto& r : records) _enrich_image_urls(ctx, r);
  _enrich_watchlist_data(ctx, records);
  return http::json(ordered_json(std::move(records)));
}

// Batch ids: an integer stays, a decimal text is parsed, a fraction is truncated; anything else
// (booleans included) is refused instead of failing the request.
std::vector<std::int64_t> batch_ids(const ordered_json& ids) {
  std::size_t index = 0;
  const ordered_json* element = nullptr;
  // Builds the error without throwing it, so the throw stays visible at each call. It reads index
  // and element by reference, so element must point at the current entry before a call. Text
  // longer than 40 characters is cut to 37 plus three dots.
  const auto refuse = [&] {
    std::string shown = json::dumps(*element);
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    return http::HttpError(400, "ids[" + std::to_string(index) + "] is not a detection id (a whole number): " + shown);
  };
  std::vector<std::int64_t> out;
  for (const auto& v : ids) {
    element = &v;
    if (v.is_number_integer()) {
      // Unsigned values also count as integers here. One above the signed 64-bit maximum would
      // change value in the conversion, so it is refused first.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw refuse();
      out.push_back(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      // Truncation goes toward zero, so 12.9 becomes 12 and -1.7 becomes -1.
      const double d = std::trunc(v.get<double>());
      // The limits sit just inside the signed 64-bit range, about 9.223e18, because casting a
      // double outside that range is undefined. Infinities and NaN fail the finite test.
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
    // Advanced only after an entry is accepted, so a refusal names the zero-based position of the
    // bad entry.
    ++index;
  }
  return out;
}

http::Response history(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  records::HistoryQuery q;
  // A limit of 0 or less becomes 1 and 5000 becomes 1000, which bounds the work of one page.
  // Negative offsets start at 0.
  q.limit = clamp(int_param(request, "limit"), 1, 1000);
  q.offset = std::max<std::int64_t>(0, int_param(request, "offset"));
  return served(ctx, db->get_history(q));
}

http::Response history_search(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  const auto& p = request.params;
  // The date parameters default to null, and this keeps an absent date distinct from an empty text
  // by passing no value to the query.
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
  return served(ctx, db->search_plates(q));
}

// Used both to read the per-plate attributes and to name the export columns, so the order here is
// the column order in the CSV.
constexpr std::array<const char*, 6> kAttributeKeys = {"mmc_make", "mmc_model",        "mmc_color",
                                                       "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};

// Flattens detections into one row per plate. Plates, confidences, boxes and per-plate attributes
// are parallel lists joined by index, and any of them may be shorter than the plate list.
std::vector<ordered_json> export_rows(const records::ANPRDatabase& db, std::int64_t limit) {
  records::HistoryQuery q;
  q.limit = limit;
  const auto detections = db.get_history(q);
  // Read once for the whole export and matched in memory for each detection.
  const auto watchlist = db.watchlist_rows();
  std::vector<ordered_json> rows;
  for (const auto& d : detections) {
    ordered_json mmc = get_or(d, "mmc_data", nullptr);
    mmc = json::truthy(mmc) ? decoded(mmc, ordered_json::object()) : ordered_json::object();
    ordered_json per_plate = get_or(mmc, "per_plate", ordered_json::array());
    if (!per_plate.is_array()) per_plate = ordered_json::array();
    // Accepts a column as an array or as JSON text and gives an empty array for anything else, so
    // the indexing below needs only a bounds check.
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
    // A detection without plates still yields one row, with an empty plate, so it does not vanish
    // from the export. Three plates give three rows that repeat the detection's id, timestamp and
    // timings.
    const std::size_t n = std::max<std::size_t>(plates.size(), 1);
    for (std::size_t i = 0; i < n; ++i) {
      const ordered_json item =
          i < per_plate.size() && per_plate[i].is_object() ? per_plate[i] : ordered_json::object();
      const ordered_json plate = i < plates.size() ? plates[i] : ordered_json("");
      // Every row gets the same keys in the same order whatever data is missing. The CSV writer
      // depends on this, since it takes its header from the first row only.
      ordered_json row = ordered_json::object();
      row["detection_id"] = get_or(d, "id", nullptr);
      row["timestamp"] = get_or(d, "timestamp", "");
      row["plate"] = plate;
      // With two plates and one stored confidence, the second row gets 0 instead of failing.
      row["confidence"] = i < confidences.size() ? confidences[i] : ordered_json(0);
      row["bbox"] = i < bboxes.size() ? bboxes[i] : ordered_json::array();
      row["processing_sec"] = seconds_3(get_or(d, "processing_time", 0));
      row["detector_sec"] = seconds_3(get_or(d, "detector_time", 0));
      row["ocr_sec"] = seconds_3(get_or(d, "ocr_time", 0));
      for (const char* key : kAttributeKeys) row[key] = get_or(item, key, "");
      row["watchlist_label"] = "";
      // Compared by plate text, because hits carry no position. If several entries match the same
      // plate, the first hit supplies the label.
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

// Floats and booleans go through their own formatting, with True and False capitalised. Other
// values are written as plain JSON, such as 12.
std::string csv_number(const ordered_json& v) {
  if (v.is_number_float()) return pycompat::float_repr(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Turns one value into a CSV cell. Null becomes an empty cell, and arrays or objects become JSON
// text, which the quoting below then protects.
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
  // Quoting comes after the guard so that the added apostrophe lands inside the quotes. The text
  // =A,B first becomes '=A,B and is then wrapped because of its comma. Inner double quotes are
  // doubled.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string to_csv(const std::vector<ordered_json>& rows) {
  // There is no row to take column names from, so a fixed short header is returned.
  if (rows.empty()) return "detection_id,timestamp,plate,confidence\n";
  std::string out;
  bool first = true;
  // Column names come from the first row's keys in insertion order, which works because all rows
  // are built with the same keys.
  for (auto it = rows.front().begin(); it != rows.front().end(); ++it) {
    out += (first ? "" : ",") + csv_field(it.key());
    first = false;
  }
  out += "\r\n";
  for (const auto& row : rows) {
    first = true;
    for (auto it = row.begin(); it != row.end(); ++it) {
      std::string cell;
      // A box is joined with pipes so that it fills one cell without quoting: [10, 20, 110, 60]
      // becomes 10|20|110|60.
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

http::Response history_export(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  std::int64_t limit = int_param(request, "limit");
  // Zero or a negative limit asks for everything, expressed as a number larger than any expected
  // history. Unlike the paged handlers, there is no upper clamp.
  if (limit <= 0) limit = 999999999;
  const auto rows = export_rows(*db, limit);
  // Any format other than csv, not just json, gets the rows as JSON, where boxes stay arrays and
  // numbers stay numbers.
  if (request.params.at("fmt") != "csv") return http::json(ordered_json(rows));
  http::Response r = http::text(200, to_csv(rows), "text/csv; charset=utf-8");
  r.headers.push_back({"Content-Disposition", "attachment; filename=anpr_history.csv"});
  return r;
}

http::Response history_detail(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  auto record = db->get_detection(int_param(request, "detection_id"));
  if (!record) throw http::HttpError(404, "Detection not found");
  // Wrapped in a one-element vector because the watchlist helper works on a page. The single
  // object is unwrapped again for the reply.
  std::vector<ordered_json> one{std::move(*record)};
  _enrich_image_urls(ctx, one[0]);
  _enrich_watchlist_data(ctx, one);
  return http::json(one[0]);
}

http::Response history_delete(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  const std::int64_t id = int_param(request, "detection_id");
  // The row goes first, and an unknown id ends the request here before any image file is touched.
  if (!db->delete_detection(id)) throw http::HttpError(404, "Detection not found");
  remove_detection_images(ctx.state.results_dir.load(), id);
  return http::json({{"deleted", true}});
}

http::Response history_batch_delete(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(404, kNoDatabase);
  const ordered_json body = json_object_body(request);
  // A missing ids key becomes an empty array and so gets the same 400 as an empty or wrongly typed
  // one.
  const ordered_json ids = get_or(body, "ids", ordered_json::array());
  if (!ids.is_array() || ids.empty()) throw http::HttpError(400, "ids must be a non-empty list");
  // The whole list is converted before anything is deleted, so one bad entry refuses the request
  // and leaves both rows and images untouched.
  const auto converted = batch_ids(ids);
  const std::int64_t deleted = db->delete_detections(converted);
  remove_detection_images(ctx.state.results_dir.load(), converted);
  // The count is the one the database reports, not the length of the submitted list.
  return http::json({{"deleted", deleted}});
}

// ---- Watchlist and alerts ------------------------------------------------------------------

ordered_json field_problem(const char* type, const char* field, const char* msg, const ordered_json& input) {
  // Builds one entry of the 422 detail list; loc gives the path to the offending field inside the
  // body, and input echoes the rejected value.
  return {{"type", type}, {"loc", {"body", field}}, {"msg", msg}, {"input", input}};
}

http::Response watchlist_list(ServerContext& ctx, http::Request&) {
  const auto db = ctx.state.db.load();
  return http::json(db == nullptr ? ordered_json::array() : ordered_json(db->get_watchlist()));
}

http::Response watchlist_add(ServerContext& ctx, http::Request& request) {
  const ordered_json& item = request.params.at("item");
  // Problems are collected instead of returned one at a time, so a bad plate and a bad label are
  // reported together. This runs before the database check, so a malformed body gets 422 even when
  // no database is loaded.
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
  // Dereferencing is valid only after the return above, which has ruled out a missing plate or one
  // that is not a string.
  const std::string plate = it_plate->get<std::string>();
  const std::string label = it_label != item.end() ? it_label->get<std::string>() : "";

  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(503, kNoDatabase);
  // A plate made only of whitespace passes the type check above, so it is rejected separately
  // here.
  if (pycompat::strip(plate).empty()) throw http::HttpError(400, "Plate text is required");
  std::int64_t id = 0;
  try {
    id = db->add_watchlist(plate, label);
  } catch (const ValueError& e) {
    throw http::HttpError(400, e.what());  // an entry over its bounds, or a full list
  }
  ctx.add_log("Watchlist: added '" + console::clipped(plate) + "' [" + console::clipped(label) + "]", "info");
  ordered_json out = ordered_json::object();
  out["id"] = id;
  // The reply shows the plate in upper case with outer whitespace removed, so " ab123 " comes back
  // as AB123. The label is returned as sent.
  out["plate"] = pycompat::strip(pycompat::upper(plate));
  out["label"] = label;
  return http::json(out);
}

http::Response watchlist_remove(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) throw http::HttpError(503, kNoDatabase);
  const std::int64_t id = int_param(request, "watchlist_id");
  // A false result means no entry was removed, so the 404 is raised before the log line and no
  // removal is logged for an unknown id.
  if (!db->remove_watchlist(id)) throw http::HttpError(404, "Watchlist entry not found");
  ctx.add_log("Watchlist: removed entry #" + std::to_string(id), "info");
  return http::json({{"deleted", true}});
}

// Adds vehicle attributes to alerts by looking up the detection behind each one. Every continue in
// the loop leaves the alert in the list as stored, so missing details never hide an alert.
http::Response alerts_list(ServerContext& ctx, http::Request& request) {
  const auto db = ctx.state.db.load();
  if (db == nullptr) return http::json(ordered_json::array());
  auto alerts = db->get_alerts(clamp(int_param(request, "limit"), 1, 500));
  for (auto& alert : alerts) {
    const ordered_json det_id = get_or(alert, "detection_id", nullptr);
    // An alert without an integer id, or with id 0, is treated as having no detection, which
    // avoids a pointless lookup.
    if (!det_id.is_number_integer() || det_id.get<std::int64_t>() == 0) continue;
    const auto det = db->get_detection(det_id.get<std::int64_t>());
    // The detection may no longer exist, for example after a history delete, and the alert is
    // still returned.
    if (!det) continue;
    ordered_json mmc = get_or(*det, "mmc_data", nullptr);
    mmc = json::truthy(mmc) ? decoded(mmc, ordered_json::object()) : ordered_json::object();
    ordered_json per_plate = get_or(mmc, "per_plate", ordered_json::array());
    if (!per_plate.is_array()) per_plate = ordered_json::array();
    const ordered_json plates = plates_of(*det);
    std::size_t index = 0;
    // Per-plate attributes are stored by position, so the alert's plate must be located in the
    // detection's list first. If the alert names the second of two plates, index 1 selects that
    // plate's attributes.
    for (std::size_t i = 0; i < plates.size(); ++i) {
      if (plates[i] == get_or(alert, "plate", nullptr)) {
        index = i;
        break;
      }
    }
    const ordered_json item =
        index < per_plate.size() && per_plate[index].is_object() ? per_plate[index] : ordered_json::object();
    // The make decides whether anything is added: either all three keys are set, with empty text
    // for a missing color or model, or none.
    if (!json::truthy(get_or(item, "mmc_make", nullptr))) continue;
    for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) alert[key] = get_or(item, key, "");
  }
  return http::json(ordered_json(std::move(alerts)));
}

http::Response alerts_count(ServerContext& ctx, http::Request&) {
  const auto db = ctx.state.db.load();
  // Reports zero without a database, so a client polling the count needs no error path.
  return http::json({{"count", db == nullptr ? 0 : db->get_alert_count(true)}});
}

http::Response alerts_mark_read(ServerContext& ctx, http::Request&) {
  const auto db = ctx.state.db.load();
  return http::json({{"marked", db == nullptr ? 0 : db->mark_alerts_read()}});
}

}  // namespace

// Pairs each method and path with its handler and declares its parameters. The names and types
// here must agree with what the handlers read, and the defaults matter too: null dates mean no
// date value, and an export limit of 0 means all records.
std::vector<Route> records_routes(ServerContext& ctx) {
  const std::vector<std::string> stats_tag = {"Stats"};
  const std::vector<std::string> watch = {"Watchlist"};
  // clang-format off
  return {
      {"GET", "/api/stats", "stats", with(ctx, stats), stats_tag, "", false, {}},
      {"GET", "/api/stats/chart", "stats_chart", with(ctx, stats_chart), stats_tag, "", false,
       {query("period", Type::Integer, 24)}},
      {"GET", "/api/history", "history", with(ctx, history), stats_tag, "", false,
       {query("limit", Type::Integer, 100), query("offset", Type::Integer, 0)}},
      {"GET", "/api/history/search", "history_search", with(ctx, history_search), stats_tag, "", false,
       {query("q", Type::String, ""), query("date_from", Type::String, nullptr),
        query("date_to", Type::String, nullptr), query("min_confidence", Type::Number, 0),
        query("mmc_make", Type::String, ""), query("mmc_model", Type::String, ""),
        query("mmc_color", Type::String, ""), query("mmc_type", Type::String, ""),
        query("mmc_nation", Type::String, ""), query("mmc_side", Type::String, ""),
        query("limit", Type::Integer, 100), query("offset", Type::Integer, 0)}},
      {"GET", "/api/history/export/{fmt}", "history_export", with(ctx, history_export), stats_tag,
       "Export detection history. limit=0 (default) exports all records.", false,
       {path("fmt", Type::String), query("limit", Type::Integer, 0)}},
      {"GET", "/api/history/{detection_id}", "history_detail", with(ctx, history_detail), stats_tag, "", false,
       {path("detection_id", Type::Integer)}},
      {"DELETE", "/api/history/{detection_id}", "history_delete", with(ctx, history_delete), stats_tag, "", false,
       {path("detection_id", Type::Integer)}},
      {"POST", "/api/history/batch-delete", "history_batch_delete", with(ctx, history_batch_delete), stats_tag, "",
       false, {request_param()}},
      {"GET", "/api/watchlist", "watchlist_list", with(ctx, watchlist_list), watch, "", false, {}},
      {"POST", "/api/watchlist", "watchlist_add", with(ctx, watchlist_add), watch, "", false,
       {{"item", In::Body, Type::Object, nullptr, true}}},
      {"DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", with(ctx, watchlist_remove), watch, "", false,
       {path("watchlist_id", Type::Integer)}},
      {"GET", "/api/alerts", "alerts_list", with(ctx, alerts_list), watch, "", false,
       {query("limit", Type::Integer, 50)}},
      {"GET", "/api/alerts/count", "alerts_count", with(ctx, alerts_count), watch, "", false, {}},
      {"POST", "/api/alerts/read", "alerts_mark_read", with(ctx, alerts_mark_read), watch, "", false, {}},
  };
  // clang-format on
}

}  // namespace vantoria::server
