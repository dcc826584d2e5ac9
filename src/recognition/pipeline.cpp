#include "recognition/pipeline.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"

namespace vantoria::recognition {
namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A caller's own number type (a Decimal) counts by its float value, as the confidences are
// defined in double precision.
double number_of(const ordered_json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  auto f = json::as_foreign(v);
  if (f && f->number) return *f->number;
  throw TypeError(std::string(what) + " must be a number, not '" + json::python_type_name(v) + "'");
}

// Sequence-slice bounds: a negative bound counts back from the end once, then both are clamped.
std::pair<int, int> slice_bounds(long long start, long long stop, int size) {
  auto fix = [size](long long b) {
    if (b < 0) b += size;
    return static_cast<int>(std::clamp<long long>(b, 0, size));
  };
  return {fix(start), fix(stop)};
}

// round(conf * 100, 1) as Python gives it: an integer (or bool) stays an integer.
ordered_json percent_of(const ordered_json& conf) {
  if (conf.is_boolean()) return conf.get<bool>() ? 100 : 0;
  if (conf.is_number_integer() && !conf.is_number_unsigned()) {
    long long scaled = 0;
    if (!__builtin_mul_overflow(conf.get<long long>(), 100LL, &scaled)) return scaled;
  }
  return pycompat::round_to(number_of(conf, "mmc_plate_conf") * 100.0, 1);
}

// A per-image reader gets a three-channel crop: grey (and grey with alpha) is spread over the
// three channels, a fourth channel is dropped, the others keep their order.
cv::Mat three_channels(const cv::Mat& crop) {
  if (crop.channels() == 3) return crop;
  cv::Mat out;
  if (crop.channels() == 1) {
    cv::cvtColor(crop, out, cv::COLOR_GRAY2BGR);
  } else if (crop.channels() == 2) {
    cv::Mat grey;
    cv::extractChannel(crop, grey, 0);
    cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  } else {
    cv::cvtColor(crop, out, cv::COLOR_BGRA2BGR);
  }
  return out;
}

struct Kept {
  cv::Mat crop;
  std::array<long long, 4> ltrb;
  long long ltrb_conf;
};

ordered_json ltrb_json(const std::array<long long, 4>& ltrb) {
  return ordered_json::array({ltrb[0], ltrb[1], ltrb[2], ltrb[3]});
}

ordered_json plate(ordered_json ocr, ordered_json ocr_conf, ordered_json ltrb, long long ltrb_conf) {
  ordered_json r = ordered_json::object();
  r["ocr"] = std::move(ocr);
  r["ocr_conf"] = std::move(ocr_conf);
  r["ltrb"] = std::move(ltrb);
  r["ltrb_conf"] = ltrb_conf;
  return r;
}

ordered_json result_record(ordered_json results, double det_sec, double ocr_sec) {
  ordered_json out = ordered_json::object();
  out["results"] = std::move(results);
  out["ltrb_proc_sec"] = pycompat::round_to(det_sec, 2);
  out["ocr_proc_sec"] = pycompat::round_to(ocr_sec, 2);
  return out;
}

using json::truthy;

constexpr const char* kUsageKeys[] = {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
                                      "mmc_request_id"};

}  // namespace

cv::Rect crop_rect(const std::array<long long, 4>& ltrb, cv::Size size) {
  auto [r0, r1] = slice_bounds(ltrb[1], ltrb[3], size.height);
  auto [c0, c1] = slice_bounds(ltrb[0], ltrb[2], size.width);
  if (r1 <= r0 || c1 <= c0) return {};
  return {c0, r0, c1 - c0, r1 - r0};
}

std::vector<Reading> ReaderRole::predict_batch(const std::vector<cv::Mat>&) {
  throw AttributeError("this reader has no batch form");
}

ordered_json run_pipeline(DetectorRole* detector, ReaderRole* reader, const cv::Mat* image,
                          enrichment::EnrichmentClient* client) {
  ordered_json results = ordered_json::array();
  double det_sec = 0.0, ocr_sec = 0.0;

  if (detector) {
    double t0 = wall_seconds();
    std::vector<Detection> detections = detector->detect(image);
    det_sec = wall_seconds() - t0;
    if (detections.empty() || !image) return result_record(ordered_json::array(), det_sec, 0.0);

    std::vector<Kept> kept;
    for (const Detection& detection : detections) {
      const cv::Rect rect = crop_rect(detection.ltrb, image->size());
      if (rect.empty()) continue;
      // int() of the scaled score: truncated, and NaN or infinity refused.
      const long long conf = pycompat::int_of_float(detection.score * 100.0);
      kept.push_back({(*image)(rect), detection.ltrb, conf});
    }

    if (!reader) {
      for (auto& k : kept) results.push_back(plate("", 0.0, ltrb_json(k.ltrb), k.ltrb_conf));
    } else if (reader->is_batch()) {
      if (!kept.empty()) {
        std::vector<cv::Mat> crops;
        crops.reserve(kept.size());
        for (auto& k : kept) crops.push_back(k.crop);
        double t0 = wall_seconds();
        std::vector<Reading> answers = reader->predict_batch(crops);
        ocr_sec = wall_seconds() - t0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
          if (i >= kept.size()) throw IndexError("list index out of range");
          results.push_back(plate(std::move(answers[i].text), std::move(answers[i].confidence), ltrb_json(kept[i].ltrb),
                                  kept[i].ltrb_conf));
        }
      }
    } else {
      for (auto& k : kept) {
        cv::Mat crop = three_channels(k.crop);
        double t0 = wall_seconds();
        Reading answer = reader->predict(crop);
        ocr_sec += wall_seconds() - t0;
        results.push_back(plate(std::move(answer.text), std::move(answer.confidence), ltrb_json(k.ltrb), k.ltrb_conf));
      }
    }
  } else {
    if (!reader) throw TypeError("First arg must be a detector or OCR model");
    if (!image) throw AttributeError("'NoneType' object has no attribute 'shape'");
    ordered_json whole = ordered_json::array({0, 0, image->cols, image->rows});
    double t0 = wall_seconds();
    if (reader->is_batch()) {
      std::vector<Reading> answers = reader->predict_batch({*image});
      ocr_sec = wall_seconds() - t0;
      for (auto& a : answers) results.push_back(plate(std::move(a.text), std::move(a.confidence), whole, 100));
    } else {
      Reading answer = reader->predict(three_channels(*image));
      ocr_sec = wall_seconds() - t0;
      results.push_back(plate(std::move(answer.text), std::move(answer.confidence), whole, 100));
    }
  }

  ordered_json output = result_record(std::move(results), det_sec, ocr_sec);
  if (client && image && !output["results"].empty()) enrich_mmc(*client, *image, output);
  return output;
}

void enrich_mmc(enrichment::EnrichmentClient& client, const cv::Mat& image, ordered_json& output) {
  try {
    ordered_json& results = output["results"];
    const double H = image.rows, W = image.cols;
    ordered_json items = ordered_json::array();
    for (const auto& rec : results) {
      auto ltrb_it = rec.find("ltrb");
      if (ltrb_it == rec.end()) throw KeyError("ltrb");
      const ordered_json& ltrb = *ltrb_it;
      if (!ltrb.is_array() || ltrb.size() < 4) throw ValueError("ltrb must hold four values");
      ordered_json item = ordered_json::object();
      auto ocr_it = rec.find("ocr");
      item["ocr"] = ocr_it == rec.end() ? ordered_json("") : *ocr_it;
      item["ltrb"] = ordered_json::array({pycompat::round_to(number_of(ltrb[0], "ltrb") / W, 4),
                                          pycompat::round_to(number_of(ltrb[1], "ltrb") / H, 4),
                                          pycompat::round_to(number_of(ltrb[2], "ltrb") / W, 4),
                                          pycompat::round_to(number_of(ltrb[3], "ltrb") / H, 4)});
      items.push_back(std::move(item));
    }

    ordered_json reply = client.enrich(image, items);
    if (!reply.is_object()) throw AttributeError("the enrichment reply has no attribute 'get'");
    ordered_json records = reply.contains("results") ? reply["results"] : ordered_json::array();
    if (!records.is_array()) throw TypeError("the enrichment reply's results must be a list");

    for (std::size_t i = 0; i < results.size() && i < records.size(); ++i) {
      const ordered_json& attrs = records[i];
      if (!attrs.is_object()) throw AttributeError("an enrichment record has no attribute 'items'");
      ordered_json& rec = results[i];
      for (auto it = attrs.begin(); it != attrs.end(); ++it) rec[it.key()] = it.value();
      auto ocr_it = rec.find("ocr");
      bool no_text = ocr_it == rec.end() || !truthy(*ocr_it);
      auto plate_it = attrs.find("mmc_plate");
      if (no_text && plate_it != attrs.end() && truthy(*plate_it)) {
        rec["ocr"] = *plate_it;
        auto conf_it = attrs.find("mmc_plate_conf");
        rec["ocr_conf"] = conf_it == attrs.end() ? ordered_json(0) : percent_of(*conf_it);
      }
    }
    for (const char* key : kUsageKeys) {
      if (auto it = reply.find(key); it != reply.end()) output[key] = *it;
    }
    // A service's own error note travels with the reply; keep it visible to the caller.
    if (auto it = reply.find("mmc_error"); it != reply.end() && truthy(*it)) output["mmc_error"] = *it;
  } catch (const Error& e) {
    output["mmc_error"] =
        std::string_view(e.python_name()) == "RuntimeError" ? std::string(e.what()) : describe_exception(e);
  } catch (const std::exception& e) {
    output["mmc_error"] = std::string(e.what());
  }
}

ordered_json vantoria_anpr_from_cv2(DetectorRole* detector, ReaderRole* reader, const cv::Mat& image,
                                    enrichment::EnrichmentClient* client) {
  return run_pipeline(detector, reader, &image, client);
}

namespace {

bool is_gif(std::string_view head) { return head.substr(0, 4) == "GIF8"; }

bool starts_gif(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  return in.read(head, sizeof head) && is_gif(std::string_view(head, sizeof head));
}

constexpr const char* kNoGif = "Failed to load image: unsupported format (GIF)";

}  // namespace

cv::Mat load_image_for_pipeline(const std::filesystem::path& path) {
  // The C library would read the name only up to the NUL, defeating a caller's check of it.
  if (path.native().find('\0') != std::string::npos) throw ValueError("Failed to load image: embedded null byte");
  try {
    return image::decode_file(path);
  } catch (const std::exception& e) {
    if (starts_gif(path)) throw ValueError(kNoGif);
    throw ValueError("Failed to load image " + pycompat::repr(path.string()) + ": " + e.what());
  }
}

cv::Mat load_image_for_pipeline(std::span<const std::uint8_t> bytes) {
  try {
    return image::decode_bytes(bytes);
  } catch (const std::exception& e) {
    if (is_gif(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) throw ValueError(kNoGif);
    throw ValueError(std::string("Failed to load image: ") + e.what());
  }
}

ordered_json vantoria_anpr_from_image_file(DetectorRole* detector, ReaderRole* reader,
                                           const std::filesystem::path& path, enrichment::EnrichmentClient* client) {
  if (!detector && !reader) throw TypeError("First arg must be a detector or OCR model");
  cv::Mat image = load_image_for_pipeline(path);
  return run_pipeline(detector, reader, &image, client);
}

}  // namespace vantoria::recognition
