/*
 * Translates between the JSON an enrichment service speaks and this program's typed values.
 * Queries go out through to_json, replies come in through read_reply, and usage figures leave
 * again through write_to. One key table, each_figure, serves both reading and writing, so the two
 * directions cannot disagree on key names or order; the error note is handled apart from it.
 */
#include "enrichment/reply.hpp"

#include <utility>

#include "common/errors.hpp"

namespace vantoria::enrichment {
namespace {

// Each figure's key, in the order figures are reported.
template <class Usage, class Visit>
void each_figure(Usage& usage, Visit visit) {
  // write_to passes a const usage and read_reply a mutable one, hence the template parameter. A
  // figure added here is both read and written.
  visit("mmc_model_sec", usage.model_sec);
  visit("mmc_request_sec", usage.request_sec);
  visit("mmc_daily_limit", usage.daily_limit);
  visit("mmc_calls_today", usage.calls_today);
  visit("mmc_request_id", usage.request_id);
}

}  // namespace

ordered_json PlateQuery::to_json() const {
  ordered_json item = ordered_json::object();
  if (const auto* s = std::get_if<std::string>(&ocr)) {
    item["ocr"] = *s;
  } else {
    item["ocr"] = json::foreign(std::get<json::ForeignValue>(ocr));
  }
  item["ltrb"] = ordered_json::array({ltrb[0], ltrb[1], ltrb[2], ltrb[3]});
  return item;
}

ordered_json to_json(const std::vector<PlateQuery>& plates) {
  ordered_json items = ordered_json::array();
  for (const auto& p : plates) items.push_back(p.to_json());
  return items;
}

void EnrichmentUsage::write_to(ordered_json& into) const {
  each_figure(*this, [&into](const char* key, const std::optional<ordered_json>& v) {
    if (v) into[key] = *v;
  });
  if (error) into["mmc_error"] = *error;
}

EnrichmentReply read_reply(const ordered_json& reply) {
  if (!reply.is_object()) throw AttributeError("the enrichment reply has no attribute 'get'");
  EnrichmentReply out;
  if (auto it = reply.find("results"); it != reply.end()) {
    if (!it->is_array()) throw TypeError("the enrichment reply's results must be a list");
    for (const auto& record : *it) {
      if (!record.is_object()) {
        // Kept rather than thrown, so the records before it stay usable. If the second of three
        // records is bad, plates holds one record, malformed is set and the third is not looked
        // at.
        out.malformed = std::make_exception_ptr(AttributeError("an enrichment record has no attribute 'items'"));
        break;
      }
      out.plates.push_back({record});
    }
  }
  each_figure(out.usage, [&reply](const char* key, std::optional<ordered_json>& v) {
    if (auto it = reply.find(key); it != reply.end()) v = *it;
  });
  // A service's own error note travels with the reply; keep it visible to the caller.
  if (auto it = reply.find("mmc_error"); it != reply.end() && json::truthy(*it)) out.usage.error = *it;
  return out;
}

}  // namespace vantoria::enrichment
