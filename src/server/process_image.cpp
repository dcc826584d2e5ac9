/*
 * Takes an encoded image through decoding, recognition, storage and alerting, and answers one JSON
 * object. The stages are free functions that hand plain structs along: Decoded and Enrichment feed
 * Recognition, Recognition feeds Stored, and the last two make up the answer. The database, the
 * results folder and the enrichment client are loaded from the shared ServerContext once per call,
 * so an exchange meanwhile does not change what the call works with. Counting, the result line and
 * the alerts come after the storing stage, so an exception in an earlier stage ends the call
 * without them.
 */
#include "server/process_image.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/pycompat.hpp"
#include "enrichment/cloud_client.hpp"
#include "recognition/detector.hpp"
#include "recognition/reader_role.hpp"
#include "records/database.hpp"
#include "server/http.hpp"
#include "server/lifecycle.hpp"
#include "server/result_images.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace {

// Goes through find because operator[] on a const object has no defined result for a missing key;
// here that becomes a KeyError whose text is the quoted name, such as 'ocr'.
const ordered_json& need(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// A missing or non-numeric member counts as 0.0, so an absent timing does not fail the call as an
// absent plate member does.
double number_or_zero(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A number as Python prints it: integers plainly, floats in their shortest form.
std::string number_text(const ordered_json& v) {
  // The integer test comes first because is_number() holds for integers too: 500 is dumped as it
  // is, while 500.0 takes the float path.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return pycompat::float_repr(v.get<double>());
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A string gives its bare characters, where dump() would add quotes; other values give their JSON
// text.
std::string text_of(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The region the reader is switched to for a named region, and the region fixed for this call.
recognition::vt_anpr_ocr_v17_base::RegionChoice fix_region(ServerContext& ctx,
                                                           recognition::vt_anpr_ocr_v17_base& reader,
                                                           const std::optional<std::string>& region) {
  // With no region or an empty one the current region stays, but it is still fixed through
  // select_region so that the call has its own choice.
  if (!region || region->empty()) return reader.select_region(reader.current_region());
  std::string ocr_region = reader.current_region();
  if (ocr_region.empty()) ocr_region = ctx.state.default_region.get();
  // The asked region is compared trimmed and in lower case, so " EU " against a current "eu" needs
  // no switch and skips the lock below. If the reader has no current region, the server's default
  // is compared instead.
  if (pycompat::lower(pycompat::strip(*region)) == ocr_region) return reader.select_region(ocr_region);
  // The switch and the reading of its outcome under one hold, so a concurrent switch cannot
  // slip between them; running reads keep the region they fixed.
  std::lock_guard lock(ctx.ocr_cache_lock);
  // Changes the shared reader itself, so later calls that name no region start from this one.
  reader.set_region(*region);
  return reader.select_region(reader.current_region());
}

// Passes enrich() through and notes whether the service refused the call for its quota.
class QuotaWatch : public enrichment::EnrichmentClient {
 public:
  explicit QuotaWatch(std::shared_ptr<enrichment::EnrichmentClient> inner) : inner_(std::move(inner)) {}
  enrichment::EnrichmentReply enrich(const cv::Mat& frame, const std::vector<enrichment::PlateQuery>& plates) override {
    try {
      return inner_->enrich(frame, plates);
    } catch (const enrichment::QuotaExceededError&) {
      // The exception still goes on to the pipeline; account() reads the flag after the run.
      refused_ = true;
      throw;
    }
  }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<enrichment::EnrichmentClient> inner_;
  bool refused_ = false;
};

// ---- The road's stages, in the order process_image_with runs them. ----

// The decoded image and where its detection goes.
struct Decoded {
  cv::Mat img;  // 8-bit BGR
  std::shared_ptr<records::ANPRDatabase> db;
  std::shared_ptr<const std::filesystem::path> results_dir;
  bool keep_images = false;  // a database and a results folder: the detection gets image files
};

Decoded decode(ServerContext& ctx, std::string_view image_bytes) {
  Decoded out;
  out.img = image::decode_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image_bytes.data()), image_bytes.size()));
  out.db = ctx.state.db.load();
  out.results_dir = ctx.state.results_dir.load();
  // Without a database there is no detection id to place files under, and an unset or empty folder
  // leaves nowhere to write them.
  out.keep_images = out.db != nullptr && out.results_dir != nullptr && !out.results_dir->empty();
  // Refused before the work: a detection is never stored without its images.
  if (out.keep_images) check_storable(out.img);
  return out;
}

// The enrichment client the pipeline gets, or why it gets none.
struct Enrichment {
  std::unique_ptr<QuotaWatch> client;
  std::string skipped_reason;
};

// Any non-zero use_mmc asks for enrichment. Both members stay empty when it is not asked for;
// otherwise exactly one of them is filled, which is how the later stages tell the cases apart.
Enrichment choose_enrichment(ServerContext& ctx, int use_mmc) {
  Enrichment out;
  if (use_mmc == 0) return out;
  auto mmc = ctx.state.mmc.load();
  // Tested before the client, so an exhausted quota is the reason given even when there is no
  // client either.
  if (mmc_quota_exhausted(ctx)) {
    out.skipped_reason = kQuotaWarning;
  } else if (mmc == nullptr) {
    out.skipped_reason = kClientWarning;
  } else {
    // The wrapper holds a share of the client, so the client lives through the call even if the
    // context lets go of it.
    out.client = std::make_unique<QuotaWatch>(std::move(mmc));
  }
  return out;
}

// The pipeline's result and the columns the later stages read of it, in plate order.
struct Recognition {
  ordered_json result;                // the RecognitionResult, mmc_error set when enrichment was skipped
  double total_time = 0.0;            // seconds of the pipeline call alone
  enrichment::EnrichmentUsage usage;  // the result's enrichment figures and note
  ordered_json detections = ordered_json::array();
  ordered_json plates = ordered_json::array();
  ordered_json confidences = ordered_json::array();
  ordered_json bboxes = ordered_json::array();
  ordered_json det_confs = ordered_json::array();
  std::vector<std::string> plate_texts;
  double det_time = 0.0;
  double ocr_time = 0.0;
  ordered_json mmc_meta = ordered_json::object();  // the enrichment keys the result holds
};

// Runs the pipeline and splits its plate records into parallel columns: entry i of plates,
// confidences, bboxes, det_confs and plate_texts belongs to detection i. store() relies on this
// when it finds a confidence by the position of a text.
Recognition recognise(const RoadEngines& engines, const cv::Mat& img, const Enrichment& enrichment) {
  Recognition out;
  const auto start = std::chrono::steady_clock::now();
  recognition::RecognitionResult recognised =
      recognition::vantoria_anpr_from_cv2(engines.detector.get(), engines.reader.get(), img, enrichment.client.get());
  out.total_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Has to come before the usage is copied and to_json() runs, or the reason would be absent from
  // the result, from mmc_meta and so from the answer.
  if (!enrichment.skipped_reason.empty()) recognised.usage.error = enrichment.skipped_reason;
  out.usage = recognised.usage;
  out.result = recognised.to_json();
  const ordered_json& result = out.result;

  if (result.contains("results")) out.detections = result["results"];
  for (const auto& plate : out.detections) {
    // An entry without ocr, ocr_conf or ltrb throws KeyError here, before anything is stored.
    out.plates.push_back(need(plate, "ocr"));
    out.confidences.push_back(need(plate, "ocr_conf"));
    out.bboxes.push_back(need(plate, "ltrb"));
    // Optional, unlike the three above; 0 takes its place so that the column keeps one entry per
    // plate.
    out.det_confs.push_back(plate.contains("ltrb_conf") ? plate["ltrb_conf"] : ordered_json(0));
    out.plate_texts.push_back(text_of(plate["ocr"]));
  }
  out.det_time = number_or_zero(result, "ltrb_proc_sec");
  out.ocr_time = number_or_zero(result, "ocr_proc_sec");
  out.usage.write_to(out.mmc_meta);
  return out;
}

// The detection's image files under temporary names, when it gets any. The full image and the
// thumbnail need no boxes: they are started before the recognition and written beside it.
std::unique_ptr<DetectionImages> start_images(const Decoded& decoded) {
  // Null means that this call writes no files; save_images() and store() both accept it.
  if (!decoded.keep_images) return nullptr;
  return std::make_unique<DetectionImages>(*decoded.results_dir, decoded.img);
}

// The crops once the boxes are known; waits for the full image and the thumbnail.
void save_images(DetectionImages* images, const Recognition& rec) {
  if (images == nullptr) return;
  // Needs the boxes, so it follows the recognition, and it precedes store(), which places the
  // files under the detection id.
  images->add_crops(rec.bboxes);
  images->finish();
}

struct Alert {
  ordered_json hit;  // the AlertNotice
  std::string label;
};

// What the transaction stored.
struct Stored {
  std::optional<std::int64_t> detection_id;
  ordered_json image_paths = ordered_json::object();
  std::vector<Alert> alerts;
};

// Keeps the members whose name starts with mmc_, one object per plate in plate order. {"ocr":
// "AB12", "mmc_make": "X"} gives {"mmc_make": "X"}, and a plate without such members gives {}, so
// positions stay in step with the plates.
ordered_json per_plate_mmc(const ordered_json& detections) {
  ordered_json per_plate = ordered_json::array();
  for (const auto& plate : detections) {
    ordered_json keys = ordered_json::object();
    for (const auto& [k, v] : plate.items()) {
      if (k.starts_with("mmc_")) keys[k] = v;
    }
    per_plate.push_back(std::move(keys));
  }
  return per_plate;
}

// The row, its image files, its vehicle data and its alerts are stored together or not at all.
Stored store(records::ANPRDatabase* db, DetectionImages* images, const Recognition& rec) {
  Stored out;
  // Without a database the answer gets a null detection_id, empty image_paths and no watchlist
  // hits, since the watchlist check runs inside the transaction.
  if (db == nullptr) return out;
  records::NewDetection row;
  row.plates = rec.plates;
  row.confidences = rec.confidences;
  row.bboxes = rec.bboxes;
  row.processing_time = pycompat::round_to(rec.total_time, 3);
  row.detector_time = pycompat::round_to(rec.det_time, 3);
  row.ocr_time = pycompat::round_to(rec.ocr_time, 3);
  // Success in the row means that at least one plate was found, not that the call ran without an
  // error.
  row.success = !rec.detections.empty();
  row.detection_confidences = rec.det_confs;
  auto tx = db->begin_write();
  // The row goes in first because the files, the vehicle data and the alerts all need its id.
  const std::int64_t id = tx.add_detection(row);
  out.detection_id = id;
  try {
    if (images) {
      out.image_paths = images->place(id);
      // A path that place() did not report is stored as an empty text.
      tx.update_image_paths(id, out.image_paths.value("full", std::string()),
                            out.image_paths.value("thumbnail", std::string()));
    }
    if (!rec.mmc_meta.empty()) {
      tx.update_mmc_data(id, ordered_json{{"meta", rec.mmc_meta}, {"per_plate", per_plate_mmc(rec.detections)}});
    }
    const auto& texts = rec.plate_texts;
    for (const auto& m : tx.check_watchlist(texts)) {
      const std::string detected = text_of(m.value("detected_plate", ordered_json("")));
      // Ties a match back to its plate by text to find the confidence. With the texts AA11 and
      // BB22, a match on BB22 gives idx 1 and the second confidence. Equal texts take the
      // confidence of the first; a text that is not found falls back to index 0, and an empty
      // column to the value 0.
      const auto found = std::find(texts.begin(), texts.end(), detected);
      const std::size_t idx = found == texts.end() ? 0 : static_cast<std::size_t>(found - texts.begin());
      const ordered_json conf = idx < rec.confidences.size() ? rec.confidences[idx] : ordered_json(0);
      const std::string label = text_of(m.value("label", ordered_json("")));
      // The alert row takes a number, so a confidence that is not numeric is stored as 0.0, while
      // the hit keeps the value as it came.
      const std::int64_t alert_id = tx.add_alert(detected, label, id, conf.is_number() ? conf.get<double>() : 0.0);
      ordered_json hit = ordered_json::object();
      hit["alert_id"] = alert_id;
      hit["plate"] = detected;
      hit["watchlist_plate"] = m.value("watchlist_plate", ordered_json(""));
      hit["label"] = label;
      hit["confidence"] = conf;
      out.alerts.push_back({std::move(hit), label});
    }
    tx.commit();
  } catch (...) {
    // The files are outside the database transaction and have to be withdrawn separately when a
    // step throws, the commit included; otherwise they would remain for a row that was not stored.
    if (images) images->withdraw();
    throw;
  }
  return out;
}

// Counts the request, keeps the enrichment usage figures and the quota flag, and writes the
// usage warnings and the result line.
void account(ServerContext& ctx, const Recognition& rec, const Enrichment& enrichment, const std::string& client_ip) {
  // Reached after store() has returned, so a call that failed earlier is not part of
  // request_count.
  ctx.state.request_count.fetch_add(1);
  const enrichment::EnrichmentUsage& usage = rec.usage;

  std::string mmc_tag;
  // With either figure missing, the stored totals keep their old values and neither the tag nor a
  // usage warning is written.
  if (usage.calls_today && usage.daily_limit) {
    const ordered_json& calls = *usage.calls_today;
    const ordered_json& limit = *usage.daily_limit;
    const double c = calls.is_number() ? calls.get<double>() : 0.0;
    const double l = limit.is_number() ? limit.get<double>() : 0.0;
    ctx.state.mmc_calls_today.store(static_cast<std::int64_t>(c));
    ctx.state.mmc_daily_limit.store(static_cast<std::int64_t>(l));
    // Two integers give an integer remainder, anything else a float, and neither falls below zero:
    // 480 of 500 leaves 20, and 510 of 500 leaves 0.
    const ordered_json remaining =
        calls.is_number_integer() && limit.is_number_integer()
            ? ordered_json(std::max<std::int64_t>(0, limit.get<std::int64_t>() - calls.get<std::int64_t>()))
            : ordered_json(std::max(0.0, l - c));
    mmc_tag = " [MMC: " + number_text(calls) + "/" + number_text(limit) + "]";
    // Guards the division: a limit of zero still gives the tag but no percentage.
    if (l > 0) {
      const double usage_pct = c / l * 100.0;
      const std::string figures = number_text(calls) + "/" + number_text(limit) + " (" +
                                  fmt::format("{:.0f}", usage_pct) + "%) -- " + number_text(remaining) + " remaining";
      // The higher threshold is tested first, so a call logs at most one of the two lines. 460 of
      // 500 logs the warning "460/500 (92%) -- 40 remaining", while 480 of 500, at 96%, logs the
      // critical line.
      if (usage_pct >= 95) {
        ctx.add_log("MMC quota critical: " + figures, "warning");
      } else if (usage_pct >= 90) {
        ctx.add_log("MMC quota warning: " + figures, "warning");
      }
    }
  }

  const std::string mmc_err = usage.error ? text_of(*usage.error) : std::string();
  // Every backend word but "local" selects the cloud client. The local engine's texts never
  // count: a "context limit" there is no quota.
  const std::string err_lower = pycompat::lower(mmc_err);
  // Counts when a client was really handed to the pipeline. The refusal shows either in the
  // exception QuotaWatch saw or in the words quota or limit in the error text, which covers a
  // failure reported without that exception.
  const bool refused_now = enrichment.client && ctx.state.mmc_backend.get() != "local" &&
                           (enrichment.client->refused() || err_lower.find("quota") != std::string::npos ||
                            err_lower.find("limit") != std::string::npos);
  if (refused_now) mmc_quota_refused(ctx);
  // Written for the refused call and also for later ones skipped because of the quota flag; a
  // missing client does not give this line.
  if (!mmc_err.empty() && (refused_now || enrichment.skipped_reason == kQuotaWarning)) {
    ctx.add_log("MMC quota exhausted: " + mmc_err + ". /api/anpr/mmc calls will return errors until quota resets.",
                "warning");
  }

  const std::string seconds = fmt::format("{:.2f}", rec.total_time);
  if (!rec.plate_texts.empty()) {
    std::string joined;
    for (const auto& p : rec.plate_texts) joined += (joined.empty() ? "" : ", ") + p;
    ctx.add_log(client_ip + " - Detected: " + joined + " (" + seconds + "s)" + mmc_tag, "success");
  } else {
    ctx.add_log(client_ip + " - No plates (" + seconds + "s)" + mmc_tag, "warning");
  }
}

// Logs and sends each watchlist alert; answers the AlertNotices in order.
ordered_json alert(ServerContext& ctx, std::vector<Alert>& alerts, std::optional<std::int64_t> detection_id) {
  ordered_json watchlist_hits = ordered_json::array();
  for (auto& a : alerts) {
    ctx.add_log("WATCHLIST ALERT: '" + text_of(a.hit["plate"]) + "' matches '" +
                    console::clipped(text_of(a.hit["watchlist_plate"])) + "' [" + console::clipped(a.label) + "]",
                "warning");
    _fire_watchlist_alert(ctx, a.hit, detection_id);
    // The move comes last because the log line and the live event above still read the hit.
    watchlist_hits.push_back(std::move(a.hit));
  }
  return watchlist_hits;
}

// The ProcessImageResult.
ordered_json answer(Recognition& rec, Stored& stored, ordered_json watchlist_hits) {
  const ordered_json& result = rec.result;
  ordered_json resp = ordered_json::object();
  resp["detection_id"] = stored.detection_id ? ordered_json(*stored.detection_id) : ordered_json(nullptr);
  // Moves the plate records out of rec, and image_paths out of stored below, which is why this has
  // to be the last stage.
  resp["results"] = std::move(rec.detections);
  resp["processing_sec"] = pycompat::round_to(rec.total_time, 3);
  // A timing the pipeline did not report goes out as the integer 0.
  resp["detector_sec"] =
      result.contains("ltrb_proc_sec") ? ordered_json(pycompat::round_to(rec.det_time, 3)) : ordered_json(0);
  resp["ocr_sec"] =
      result.contains("ocr_proc_sec") ? ordered_json(pycompat::round_to(rec.ocr_time, 3)) : ordered_json(0);
  resp["watchlist_hits"] = std::move(watchlist_hits);
  resp["image_paths"] = std::move(stored.image_paths);
  // The enrichment keys become top-level members of the answer, where _build_response() looks them
  // up by name.
  for (const auto& [k, v] : rec.mmc_meta.items()) resp[k] = v;
  return resp;
}

}  // namespace

// Calls fix_region() for its switch alone and drops the choice, so the returned reader follows
// later switches.
std::shared_ptr<recognition::vt_anpr_ocr_v17_base> _get_ocr_for_region(ServerContext& ctx,
                                                                       const std::optional<std::string>& region) {
  auto reader = ctx.state.ocr.load();
  if (reader != nullptr) fix_region(ctx, *reader, region);
  return reader;
}

void _fire_watchlist_alert(ServerContext& ctx, const ordered_json& hit, std::optional<std::int64_t> detection_id) {
  ordered_json event = make_log_record("WATCHLIST ALERT: " + text_of(hit.value("plate", ordered_json(""))) + " [" +
                                           text_of(hit.value("label", ordered_json(""))) + "]",
                                       "alert");
  event["alert"] = hit;
  event["detection_id"] = detection_id ? ordered_json(*detection_id) : ordered_json(nullptr);
  // One immutable event is shared by the subscribers. The hit was copied into it, so alert() can
  // still put its own into the answer.
  ctx.sse_subscribers.publish(std::make_shared<const ordered_json>(std::move(event)));
}

ordered_json process_image(ServerContext& ctx, std::string_view image_bytes, const std::string& client_ip,
                           const std::optional<std::string>& region, int use_mmc) {
  // Both are held as shared pointers before the test, so the pair that was tested is the pair that
  // runs.
  auto detector = ctx.state.detector.load();
  auto reader = ctx.state.ocr.load();
  if (detector == nullptr || reader == nullptr) throw http::HttpError(503, kModelsNotLoaded);
  auto choice = fix_region(ctx, *reader, region);
  RoadEngines engines{detector, std::make_shared<recognition::ReaderV17Role>(reader, std::move(choice))};
  return process_image_with(ctx, engines, image_bytes, client_ip, use_mmc);
}

std::future<ordered_json> submit_process_image(ServerContext& ctx, std::string image, std::string client_ip,
                                               std::optional<std::string> region, int use_mmc) {
  auto pool = ctx.executor.load();
  if (pool == nullptr) throw RuntimeError("cannot schedule new futures after shutdown");
  // The job owns its image, address and region, because the caller's strings may be gone when a
  // worker starts; the view given to process_image() points into the job's own string. ctx is
  // captured by reference and has to outlive the queued job.
  return pool->submit([&ctx, image = std::move(image), client_ip = std::move(client_ip), region = std::move(region),
                       use_mmc] { return process_image(ctx, image, client_ip, region, use_mmc); });
}

ordered_json process_image_with(ServerContext& ctx, const RoadEngines& engines, std::string_view image_bytes,
                                const std::string& client_ip, int use_mmc) {
  // Declared before images and therefore destroyed after it, so the matrix and the folder outlast
  // the image writer on every way out, exceptions included.
  const Decoded decoded = decode(ctx, image_bytes);
  const auto images = start_images(decoded);
  const Enrichment enrichment = choose_enrichment(ctx, use_mmc);
  Recognition rec = recognise(engines, decoded.img, enrichment);
  save_images(images.get(), rec);
  // Comes before the counting and the alerts: an alert carries the stored id, and nothing is
  // announced for a detection whose storing failed.
  Stored stored = store(decoded.db.get(), images.get(), rec);
  account(ctx, rec, enrichment, client_ip);
  ordered_json watchlist_hits = alert(ctx, stored.alerts, stored.detection_id);
  return answer(rec, stored, std::move(watchlist_hits));
}

}  // namespace vantoria::server
