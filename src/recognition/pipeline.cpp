/*
 * Turns one image into a RecognitionResult: boxes from the detector are cut out of the image,
 * read, paired again with their boxes as plates, and the plates may then go to an enrichment
 * client. The image file and cv::Mat entries both end in run_pipeline, where a missing detector
 * makes the whole image the plate and a missing reader leaves the texts empty. Crops are views on
 * the caller's pixels, so the image must stay unchanged during the call. Enrichment comes last
 * because it needs the finished texts and boxes; its standard exceptions become a note in the
 * result, while those of the detector and the reader reach the caller.
 */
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

// Sequence-slice bounds: a negative bound counts back from the end once, then both are clamped.
std::pair<int, int> slice_bounds(long long start, long long stop, int size) {
  auto fix = [size](long long b) {
    // With size 100, -10 becomes 90, while -150 becomes -50 and is then clamped to 0. A start may
    // still end up past its stop; crop_rect tests for that.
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
    // A product that does not fit 64 bits falls through to the floating-point path instead of
    // wrapping.
    if (!__builtin_mul_overflow(conf.get<long long>(), 100LL, &scaled)) return scaled;
  }
  // For example 0.98765 becomes 98.765 and then 98.8.
  return pycompat::round_to(json::number_of(conf, "mmc_plate_conf") * 100.0, 1);
}

// A per-image reader gets a three-channel crop: grey (and grey with alpha) is spread over the
// three channels, a fourth channel is dropped, the others keep their order.
cv::Mat three_channels(const cv::Mat& crop) {
  // The returned header shares the crop's pixels; a copy is made just for the other channel
  // counts.
  if (crop.channels() == 3) return crop;
  cv::Mat out;
  if (crop.channels() == 1) {
    cv::cvtColor(crop, out, cv::COLOR_GRAY2BGR);
  } else if (crop.channels() == 2) {
    // COLOR_GRAY2BGR takes a single-channel source, so the grey channel is pulled out first and
    // the alpha is left behind.
    cv::Mat grey;
    cv::extractChannel(crop, grey, 0);
    cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  } else {
    cv::cvtColor(crop, out, cv::COLOR_BGRA2BGR);
  }
  return out;
}

// A box that still covers pixels after the cut. The box is kept as the detector gave it, not
// clamped, and the place in the list ties crop, box and score together when a batch reader
// answers.
struct Kept {
  cv::Mat crop;
  std::array<long long, 4> ltrb;
  long long ltrb_conf;
};

PlateRecord plate(Reading reading, const std::array<long long, 4>& ltrb, long long ltrb_conf) {
  PlateRecord p;
  p.text = std::move(reading.text);
  p.confidence = std::move(reading.confidence);
  p.ltrb = ltrb;
  p.ltrb_conf = ltrb_conf;
  return p;
}

}  // namespace

// Rows come from entries 1 and 3, columns from 0 and 2. In an image 100 pixels wide, a left edge
// of -20 with a right edge of 50 gives columns 80 to 50, so that box counts as empty.
cv::Rect crop_rect(const std::array<long long, 4>& ltrb, cv::Size size) {
  auto [r0, r1] = slice_bounds(ltrb[1], ltrb[3], size.height);
  auto [c0, c1] = slice_bounds(ltrb[0], ltrb[2], size.width);
  if (r1 <= r0 || c1 <= c0) return {};
  return {c0, r0, c1 - c0, r1 - r0};
}

// Default for readers that work crop by crop. A reader whose is_batch() answers true has to
// override it, since run_pipeline then calls this form and not predict.
std::vector<Reading> ReaderRole::predict_batch(const std::vector<cv::Mat>&) {
  throw AttributeError("this reader has no batch form");
}

RecognitionResult run_pipeline(DetectorRole* detector, ReaderRole* reader, const cv::Mat* image,
                               enrichment::EnrichmentClient* client) {
  RecognitionResult result;
  auto& plates = result.plates;

  if (detector) {
    double t0 = wall_seconds();
    std::vector<Detection> detections = detector->detect(image);
    result.detector_sec = wall_seconds() - t0;
    // The detector runs, and is timed, even without an image; from here on pixels are needed.
    // Returning here also skips the reader and the enrichment.
    if (detections.empty() || !image) return result;

    std::vector<Kept> kept;
    for (const Detection& detection : detections) {
      // Clamping in crop_rect keeps the rectangle inside the image, which OpenCV demands when a
      // sub-matrix is taken below.
      const cv::Rect rect = crop_rect(detection.ltrb, image->size());
      if (rect.empty()) continue;
      // int() of the scaled score: truncated, and NaN or infinity refused.
      const long long conf = pycompat::int_of_float(detection.score * 100.0);
      kept.push_back({(*image)(rect), detection.ltrb, conf});
    }

    if (!reader) {
      // Without a reader the boxes still become plates, with empty text and confidence 0, so
      // enrichment can still supply a text for them.
      for (auto& k : kept) plates.push_back(plate({"", 0.0}, k.ltrb, k.ltrb_conf));
    } else if (reader->is_batch()) {
      // When no box survived the cut, the batch reader is not called at all and its time stays
      // unset.
      if (!kept.empty()) {
        std::vector<cv::Mat> crops;
        crops.reserve(kept.size());
        for (auto& k : kept) crops.push_back(k.crop);
        double t0 = wall_seconds();
        std::vector<Reading> answers = reader->predict_batch(crops);
        result.reader_sec = wall_seconds() - t0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
          // Answers belong to crops by position. The check comes before kept[i] is touched, so a
          // surplus answer raises instead of reading past the list.
          if (i >= kept.size()) throw IndexError("list index out of range");
          plates.push_back(plate(std::move(answers[i]), kept[i].ltrb, kept[i].ltrb_conf));
        }
      }
    } else {
      for (auto& k : kept) {
        // The channel conversion is done before the clock starts, so reader_sec sums the time of
        // the predict calls alone.
        cv::Mat crop = three_channels(k.crop);
        double t0 = wall_seconds();
        Reading answer = reader->predict(crop);
        result.reader_sec += wall_seconds() - t0;
        plates.push_back(plate(std::move(answer), k.ltrb, k.ltrb_conf));
      }
    }
  } else {
    if (!reader) throw TypeError("First arg must be a detector or OCR model");
    if (!image) throw ValueError("a reader alone needs an image");
    // Without a detector the plate's box is the full image and its box confidence is set to 100.
    const std::array<long long, 4> whole{0, 0, image->cols, image->rows};
    double t0 = wall_seconds();
    if (reader->is_batch()) {
      std::vector<Reading> answers = reader->predict_batch({*image});
      result.reader_sec = wall_seconds() - t0;
      for (auto& a : answers) plates.push_back(plate(std::move(a), whole, 100));
    } else {
      Reading answer = reader->predict(three_channels(*image));
      result.reader_sec = wall_seconds() - t0;
      plates.push_back(plate(std::move(answer), whole, 100));
    }
  }

  if (client && image && !plates.empty()) enrich_plates(*client, *image, result);
  return result;
}

// Sends each plate's text with its box as fractions of the image, then merges the replies by
// position. The plates must already be in their final order.
void enrich_plates(enrichment::EnrichmentClient& client, const cv::Mat& image, RecognitionResult& result) {
  try {
    const double H = image.rows, W = image.cols;
    std::vector<enrichment::PlateQuery> queries;
    queries.reserve(result.plates.size());
    for (const auto& p : result.plates) {
      // x values are divided by the width and y values by the height: x1 = 250 in an image 1920
      // wide is sent as 0.1302.
      queries.push_back({p.text,
                         {pycompat::round_to(static_cast<double>(p.ltrb[0]) / W, 4),
                          pycompat::round_to(static_cast<double>(p.ltrb[1]) / H, 4),
                          pycompat::round_to(static_cast<double>(p.ltrb[2]) / W, 4),
                          pycompat::round_to(static_cast<double>(p.ltrb[3]) / H, 4)}});
    }
    const enrichment::EnrichmentReply reply = client.enrich(image, queries);
    // The shorter of the two lists sets the end, so plates without a record stay as they were.
    for (std::size_t i = 0; i < result.plates.size() && i < reply.plates.size(); ++i) {
      PlateRecord& p = result.plates[i];
      merge::merge_record(reply.plates[i], p.enrichment, [&p] { return truthy(p.text); });
    }
    // Checked after the merge so that the good records ahead of a malformed one are kept. When
    // this throws, the usage assignment below is not reached.
    merge::check_complete(reply, result.plates.size());
    result.usage = reply.usage;
  } catch (const std::exception& e) {
    // Plates merged before the failure keep their new fields; recognition results are still
    // returned.
    result.usage.error = merge::error_note(e);
  }
}

namespace merge {

void merge_record(const enrichment::VehicleRecord& vehicle, ordered_json& target,
                  const std::function<bool()>& plate_has_text) {
  const ordered_json& record = vehicle.fields;
  // Existing keys are overwritten. This must run before "ocr" is looked up, because the record may
  // bring an "ocr" of its own.
  for (auto it = record.begin(); it != record.end(); ++it) target[it.key()] = it.value();
  auto ocr_it = target.find("ocr");
  const bool has_text = ocr_it == target.end() ? plate_has_text() : json::truthy(*ocr_it);
  auto plate_it = record.find("mmc_plate");
  // The plate text is taken from the new record and not from target, so an "mmc_plate" left there
  // by an earlier merge is not used.
  if (!has_text && plate_it != record.end() && json::truthy(*plate_it)) {
    target["ocr"] = *plate_it;
    auto conf_it = record.find("mmc_plate_conf");
    // A record without a confidence gives 0.
    target["ocr_conf"] = conf_it == record.end() ? ordered_json(0) : percent_of(*conf_it);
  }
}

void check_complete(const enrichment::EnrichmentReply& reply, std::size_t plates) {
  // With 3 plates and 2 good records the stored failure is raised; with 2 plates and 2 records no
  // plate is waiting, and it is ignored.
  if (reply.malformed && plates > reply.plates.size()) std::rethrow_exception(reply.malformed);
}

std::string error_note(const std::exception& e) {
  // A RuntimeError shows its bare message, while other project errors go through
  // describe_exception. The name is compared as text, not by pointer.
  if (const auto* error = dynamic_cast<const Error*>(&e))
    return std::string_view(error->python_name()) == "RuntimeError" ? std::string(e.what())
                                                                    : describe_exception(*error);
  return e.what();
}

}  // namespace merge

RecognitionResult vantoria_anpr_from_cv2(DetectorRole* detector, ReaderRole* reader, const cv::Mat& image,
                                         enrichment::EnrichmentClient* client) {
  return run_pipeline(detector, reader, &image, client);
}

namespace {

bool is_gif(std::string_view head) { return head.substr(0, 4) == "GIF8"; }

bool starts_gif(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  // A file that cannot be opened or holds fewer than four bytes fails the read and counts as not
  // GIF.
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
    // The signature is looked at after decoding has failed, so it changes the message and not
    // which images are accepted.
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

RecognitionResult vantoria_anpr_from_image_file(DetectorRole* detector, ReaderRole* reader,
                                                const std::filesystem::path& path,
                                                enrichment::EnrichmentClient* client) {
  // Checked before the file is opened, so a call without any model gets this error even when the
  // path is bad too.
  if (!detector && !reader) throw TypeError("First arg must be a detector or OCR model");
  cv::Mat image = load_image_for_pipeline(path);
  return run_pipeline(detector, reader, &image, client);
}

}  // namespace vantoria::recognition
