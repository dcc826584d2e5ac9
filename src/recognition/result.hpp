#pragma once

// The typed values of one recognition: a reader's reading, each plate found and the whole result,
// with its one JSON form for the answers, the printed records and the stored files.

#include <array>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "enrichment/reply.hpp"

namespace vantoria::recognition {

using ordered_json = nlohmann::ordered_json;

// A host script's own value (a host reader's text that is not a string, say), kept by the
// binding that made it; the core only asks whether it is true.
using HostValue = json::ForeignValue;

// A reader's text: UTF-8, or a host reader's own value.
using Text = std::variant<std::string, HostValue>;
// A confidence as its source gave it: a whole number (the system's reader gives a percent), a
// fraction, or a host reader's own value. Whole numbers and fractions print differently.
using Confidence = std::variant<long long, double, HostValue>;

bool truthy(const Text& text);
ordered_json to_json(const Text& text);
ordered_json to_json(const Confidence& confidence);

// One reader's answer for one image.
struct Reading {
  Text text;
  Confidence confidence;
};

// One plate of the result.
struct PlateRecord {
  Text text;                        // "ocr"
  Confidence confidence;            // "ocr_conf"
  std::array<long long, 4> ltrb{};  // x1, y1, x2, y2 in whole pixels
  long long ltrb_conf = 0;          // the detector's score as a whole percent
  // What the enrichment said of this plate: its record's keys in its order, then the text it
  // supplied when the plate had none. A key named as one above replaces that value in place.
  ordered_json enrichment = ordered_json::object();

  // {"ocr", "ocr_conf", "ltrb", "ltrb_conf"}, then the enrichment's keys.
  ordered_json to_json() const;
};

struct RecognitionResult {
  std::vector<PlateRecord> plates;
  double detector_sec = 0.0;
  double reader_sec = 0.0;
  // The enrichment's usage figures and its error note.
  enrichment::EnrichmentUsage usage;

  // {"results", "ltrb_proc_sec", "ocr_proc_sec"} (the times rounded to two decimals), then the
  // enrichment's figures.
  ordered_json to_json() const;
};

}  // namespace vantoria::recognition
