#pragma once

// The typed values an enrichment client takes and gives: the plates asked about, what it says of
// each, and its usage figures. JSON only where a value travels as the service sent it.

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"

namespace vantoria::enrichment {

using ordered_json = nlohmann::ordered_json;

// A plate's text as the pipeline hands it on: UTF-8, or a host reader's own value.
using PlateText = std::variant<std::string, json::ForeignValue>;

// One plate asked about: its text and its box as fractions of the frame (x1/W, y1/H, x2/W, y2/H).
struct PlateQuery {
  PlateText ocr;
  std::array<double, 4> ltrb{};

  // {"ocr", "ltrb"}: the item as the service receives it.
  ordered_json to_json() const;
};
ordered_json to_json(const std::vector<PlateQuery>& plates);

// What a client said of one plate: its record's keys in the record's order. The local engine's
// holds the fourteen vehicle keys; a service's may hold others, with values of any kind.
struct VehicleRecord {
  ordered_json fields = ordered_json::object();
};

// The usage figures of one reply, each only when the client gave it, as it gave it.
struct EnrichmentUsage {
  std::optional<ordered_json> model_sec;    // mmc_model_sec
  std::optional<ordered_json> request_sec;  // mmc_request_sec
  std::optional<ordered_json> daily_limit;  // mmc_daily_limit
  std::optional<ordered_json> calls_today;  // mmc_calls_today
  std::optional<ordered_json> request_id;   // mmc_request_id
  std::optional<ordered_json> error;        // mmc_error: the service's own note, or why enriching failed

  // Writes the figures present into `into` in the order above; a key `into` holds keeps its place.
  void write_to(ordered_json& into) const;
};

struct EnrichmentReply {
  std::vector<VehicleRecord> plates;  // one per plate asked about, in order
  EnrichmentUsage usage;
  // A malformed record that followed `plates`: an error only for a caller with a plate there.
  std::exception_ptr malformed;
};

// A reply record as a client, a service or a host script gives it: "results" (absent: none),
// the five usage keys and a true "mmc_error"; other keys are dropped. AttributeError when the
// reply is not a mapping, TypeError when its results are not a list.
EnrichmentReply read_reply(const ordered_json& reply);

}  // namespace vantoria::enrichment
