/*
 * Runs one named tool call against the host and shapes the outcome as JSON. _dispatch_tool picks
 * the branch by name; both detection tools first obtain image bytes, then share recognise, which
 * calls the host and passes its record through _format_detection. Nothing here catches, so a bad
 * argument, a failed download or a host error reaches the caller as an exception. No state is kept
 * between calls.
 */
#include "mcp/dispatch.hpp"

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "common/url_fetch.hpp"
#include "common/version.hpp"

namespace vantoria::mcp {
namespace {

constexpr const char* kClientLabel = "mcp-agent";
// The get_history schema in server.cpp advertises the same 20, so change both together.
constexpr std::int64_t kDefaultHistoryLimit = 20;

// round(v, n): integers stay integers.
ordered_json py_round(const ordered_json& v, int ndigits) {
  // A confidence of 1 is therefore sent as 1, not 1.0. A value that is not a number throws.
  if (v.is_number_integer()) return v;
  if (v.is_number_float()) return pycompat::round_to(v.get<double>(), ndigits);
  throw TypeError(std::string("type ") + json::python_type_name(v) + " doesn't define __round__ method");
}

// v * 1000 rounded to 1 decimal, with Python's int/float rules.
ordered_json milliseconds(const ordered_json& result, const char* key) {
  // A missing timing counts as 0, while one that is present but not a number throws. For a float,
  // 0.01234 s becomes 12.34 and is reported as 12.3 ms.
  if (!result.contains(key)) return 0;
  const ordered_json& v = result.at(key);
  if (v.is_number_integer()) return v.get<std::int64_t>() * 1000;
  if (v.is_number_float()) return pycompat::round_to(v.get<double>() * 1000, 1);
  throw TypeError(std::string("type ") + json::python_type_name(v) + " doesn't define __round__ method");
}

// The reference points into the map, so the map must outlive it. A value that is not an object is
// treated like a missing key.
const ordered_json& required(const ordered_json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) throw KeyError(key);
  return map.at(key);
}

const std::string& text_argument(const ordered_json& arguments, const char* key) {
  const ordered_json& v = required(arguments, key);
  if (!v.is_string())
    throw TypeError(std::string("argument should be a bytes-like object or ASCII string, not '") +
                    json::python_type_name(v) + "'");
  return v.get_ref<const std::string&>();
}

std::optional<std::string> region_argument(const ordered_json& arguments) {
  // Absent and null both mean no region was asked for. An empty string is still a string and goes
  // to the host as it is.
  if (!arguments.is_object() || !arguments.contains("region") || arguments.at("region").is_null()) return std::nullopt;
  const ordered_json& v = arguments.at("region");
  if (!v.is_string()) throw TypeError("region must be a string, not " + std::string(json::python_type_name(v)));
  return v.get<std::string>();
}

ordered_json recognise(McpHost& host, const std::string& bytes, const ordered_json& arguments) {
  // The region is checked only here, after the image has been decoded or downloaded, but still
  // before the host is called.
  return _format_detection(host.process_image(bytes, kClientLabel, region_argument(arguments)));
}

ordered_json server_status(McpHost& host) {
  const StatusSnapshot s = host.status();
  const auto configured = [&](const char* key) -> ordered_json {
    // The question mark covers a missing key and a models value that is not an object; a key
    // present with null is reported as null.
    return s.models.is_object() && s.models.contains(key) ? s.models.at(key) : ordered_json("?");
  };
  ordered_json report = ordered_json::object();
  report["status"] = s.detector_loaded && s.ocr_loaded ? "online" : "degraded";
  report["sdk_version"] = kVersion;
  // Loaded means both engines: a detector alone can recognise nothing.
  report["models_loaded"] = s.detector_loaded && s.ocr_loaded;
  report["uptime_seconds"] = pycompat::round_to(s.uptime_seconds, 2);
  report["requests_served"] = s.request_count;
  report["errors"] = s.error_count;
  report["detector_version"] = configured("detector_version");
  report["ocr_version"] = configured("ocr_version");
  report["region"] = configured("region");
  // Without a health monitor the key is left out rather than sent as null.
  if (s.health) report["health"] = *s.health;
  return report;
}

ordered_json get_history(McpHost& host, const ordered_json& arguments) {
  std::int64_t limit = kDefaultHistoryLimit;
  if (arguments.is_object() && arguments.contains("limit")) {
    const ordered_json& v = arguments.at("limit");
    // The unsigned test must come before the signed read below: 9223372036854775808 is one above
    // INT64_MAX and would not fit. A null or 20.0 is refused as well, while zero and negative
    // limits pass to the host unchanged.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      throw TypeError(std::string("limit must be an integer, not ") + json::python_type_name(v));
    limit = v.get<std::int64_t>();
  }
  auto rows = host.history(limit);
  return rows ? *rows : ordered_json::array();
}

}  // namespace

ordered_json _format_detection(const ordered_json& result) {
  ordered_json plates = ordered_json::array();
  if (result.contains("results")) {
    for (const auto& plate : result.at("results")) {
      ordered_json entry = ordered_json::object();
      // The four keys are looked up for each plate, and one incomplete plate fails the whole
      // summary instead of being skipped.
      const ordered_json& ocr = required(plate, "ocr");
      const ordered_json& ocr_conf = required(plate, "ocr_conf");
      const ordered_json& ltrb_conf = required(plate, "ltrb_conf");
      const ordered_json& ltrb = required(plate, "ltrb");
      entry["plate_text"] = ocr;
      entry["confidence"] = py_round(ocr_conf, 2);
      entry["detection_confidence"] = py_round(ltrb_conf, 2);
      ordered_json bbox = ordered_json::array();
      for (const auto& v : ltrb) bbox.push_back(py_round(v, 1));
      entry["bbox"] = std::move(bbox);
      plates.push_back(std::move(entry));
    }
  }
  ordered_json summary = ordered_json::object();
  // Counted before the move below, which leaves plates empty of its entries.
  const std::size_t count = plates.size();
  summary["plates"] = std::move(plates);
  summary["count"] = count;
  summary["processing_time_ms"] = milliseconds(result, "processing_sec");
  summary["detector_time_ms"] = milliseconds(result, "detector_sec");
  summary["ocr_time_ms"] = milliseconds(result, "ocr_sec");
  return summary;
}

ordered_json _dispatch_tool(McpHost& host, const std::string& name, const ordered_json& arguments) {
  if (name == "detect_plate")
    return recognise(host, base64::b64decode(text_argument(arguments, "image_base64")), arguments);
  if (name == "detect_plate_url") {
    // A reference into arguments, which stays alive for the whole call.
    const std::string& url = text_argument(arguments, "image_url");
    return recognise(host, url_fetch::fetch_url(url), arguments);
  }
  if (name == "list_regions")
    return {{"major_regions", ordered_json::array({"euplus", "na", "korea", "china", "japan", "univ"})}};
  if (name == "server_status") return server_status(host);
  if (name == "get_history") return get_history(host, arguments);
  throw ValueError("Unknown tool: " + name);
}

}  // namespace vantoria::mcp
