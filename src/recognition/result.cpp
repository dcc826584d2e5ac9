/*
 * Turns the typed recognition values into ordered JSON, where the order of the assignments sets
 * the order of new keys. The result converts its plates one by one, each plate converts its text
 * and confidence, and host values go through json::foreign.
 */
#include "recognition/result.hpp"

#include "common/pycompat.hpp"

namespace vantoria::recognition {

bool truthy(const Text& text) {
  if (const auto* s = std::get_if<std::string>(&text)) return !s->empty();
  return std::get<HostValue>(text).truthy;
}

ordered_json to_json(const Text& text) {
  if (const auto* s = std::get_if<std::string>(&text)) return *s;
  return json::foreign(std::get<HostValue>(text));
}

ordered_json to_json(const Confidence& confidence) {
  if (const auto* i = std::get_if<long long>(&confidence)) return *i;
  if (const auto* d = std::get_if<double>(&confidence)) return *d;
  return json::foreign(std::get<HostValue>(confidence));
}

ordered_json PlateRecord::to_json() const {
  ordered_json out = ordered_json::object();
  // The qualified name is needed because the member to_json hides the free functions inside the
  // class.
  out["ocr"] = recognition::to_json(text);
  out["ocr_conf"] = recognition::to_json(confidence);
  out["ltrb"] = ordered_json::array({ltrb[0], ltrb[1], ltrb[2], ltrb[3]});
  out["ltrb_conf"] = ltrb_conf;
  for (auto it = enrichment.begin(); it != enrichment.end(); ++it) out[it.key()] = it.value();
  return out;
}

ordered_json RecognitionResult::to_json() const {
  ordered_json out = ordered_json::object();
  // The reference is used only until the next key is added: ordered_json keeps its members in a
  // vector, so growth can move them and leave the reference dangling.
  ordered_json& results = out["results"] = ordered_json::array();
  for (const auto& plate : plates) results.push_back(plate.to_json());
  out["ltrb_proc_sec"] = pycompat::round_to(detector_sec, 2);
  out["ocr_proc_sec"] = pycompat::round_to(reader_sec, 2);
  usage.write_to(out);
  return out;
}

}  // namespace vantoria::recognition
