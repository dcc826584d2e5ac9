#pragma once
// The recognition answer ANPRResponse and its per-plate DetectionResult, built from a
// ProcessImageResult or an error text. Both builders return every field, null where a field has
// no value; single-image routes leave the nulls out (without_nulls), batch items keep them.

#include <string>

#include <nlohmann/json.hpp>

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

// Throws KeyError naming a missing key of the result or of a plate entry.
ordered_json _build_response(const ordered_json& result);
ordered_json _error_response(const std::string& error);

// The answer with null members left out, in the plate records too.
ordered_json without_nulls(const ordered_json& response);

}  // namespace vantoria::server
