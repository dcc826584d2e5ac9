#pragma once

// The cloud vehicle-attribute client `vt_anpr_mmc`: one multipart upload per image (a JPEG of
// the frame, the plate list and the account login) to the maker's service, and the account's
// usage query. The account signature is a credential: no message, log line or exception text
// built here ever holds it or an address that carries it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "enrichment/client.hpp"

namespace vantoria::enrichment {

// Budget of the uploaded image.
inline constexpr int MAX_SIDE = 640;
inline constexpr int JPEG_Q_START = 70;
inline constexpr int JPEG_Q_MIN = 35;
inline constexpr std::size_t MAX_BYTES = 204800;
inline constexpr std::size_t RAW_PASS_BYTES = 5242880;

inline constexpr int kDefaultCloudTimeout = 10;  // seconds

// The two settings every cloud client of a process shares, plus the extra root certificates.
struct CloudSettings {
  std::string url;                             // complete address of the enrichment endpoint; empty: unavailable
  std::string secret_header;                   // name of the header carrying the service secret; empty: never sent
  std::optional<std::string> extra_ca_bundle;  // nullopt: VANTORIA_ANPR_CA_BUNDLE
};

// The built-in values, each replaced by VANTORIA_ANPR_MMC_URL / VANTORIA_ANPR_MMC_HEADER when that
// variable is set (even to the empty text). Read at every call.
CloudSettings cloud_settings();

// The part of the service address before its first "/v1/" (all of it when there is none),
// followed by "/v1/mmc/usage".
std::string usage_url_for(std::string_view service_url);

// application/x-www-form-urlencoded text of the fields, in order: letters, digits and "_.-~" kept,
// a blank as "+", every other byte as %XX (upper-case hex).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Outcome of one usage query, for callers that report failures their own way. `message` never
// holds the address or the signature.
struct UsageAnswer {
  enum class Outcome { Ok, Status, Failure };
  Outcome outcome = Outcome::Failure;
  long status = 0;                // Outcome::Status: the HTTP status
  std::string message;            // Status: the body's `message` (may be empty); Failure: what went wrong
  nlohmann::ordered_json answer;  // Ok: the service's JSON object
};

// GET usage_url?user_id=..&signature=.. with no header of ours; never throws.
// timeout_sec 0 fails at once, a negative one is refused.
UsageAnswer query_usage(const std::string& usage_url, const std::string& user_id, const std::string& signature,
                        int timeout_sec, const std::optional<std::string>& extra_ca_bundle = std::nullopt);

// Encodes 8-bit BGR pixels as a JPEG of the given quality; the search below calls it repeatedly.
using JpegEncoder = std::function<std::string(const cv::Mat& bgr, int quality)>;
std::string jpeg_encode(const cv::Mat& bgr, int quality);

// What enrich() may be given as the image: pixels (8-bit BGR, or 8-bit grey), encoded file bytes,
// or nothing usable (monostate).
using CloudImage = std::variant<std::monostate, cv::Mat, std::string>;

// The JPEG to upload: encoded bytes up to RAW_PASS_BYTES unchanged; anything else decoded, its long
// side cut to MAX_SIDE, then the highest quality in JPEG_Q_MIN..JPEG_Q_START that fits MAX_BYTES,
// shrinking further as a last resort. Empty when the input is no image or any step fails.
std::string to_jpeg_bytes(const CloudImage& image, const JpegEncoder& encoder = jpeg_encode);

// The service refused the call for its quota (HTTP 429); the text is the usual status message.
// The server tells a quota refusal from other failures by this kind, never by the text.
class QuotaExceededError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class vt_anpr_mmc final : public EnrichmentClient {
 public:
  // nullopt stands for an absent value. ValueError "Invalid credentials" for an empty or absent
  // name or signature; RuntimeError "MMC endpoint unavailable" when settings.url is empty.
  // Sends nothing.
  vt_anpr_mmc(const std::optional<std::string>& user_name, const std::optional<std::string>& signature,
              const std::optional<std::string>& mmc_secret = std::string(), CloudSettings settings = cloud_settings());

  // items: a list of maps, sent unchanged. ValueError "Empty ANPR results" (before the image is
  // looked at), ValueError "Invalid image", or RuntimeError with the exchange's message.
  // The reply is the service's object, then `mmc_error` when the service's `error` is true-like,
  // then `_client_sec`.
  nlohmann::ordered_json enrich(const CloudImage& image, const nlohmann::ordered_json& items,
                                int timeout_sec = kDefaultCloudTimeout) const;
  // The plates as items {"ocr", "ltrb"}, the default time-out, the service's answer read by its keys.
  EnrichmentReply enrich(const cv::Mat& frame, const std::vector<PlateQuery>& plates) override;

  // The single exchange: multipart body, POST, answer or RuntimeError.
  nlohmann::ordered_json post_mmc_anpr(std::string_view img_bytes, const nlohmann::ordered_json& items,
                                       int timeout_sec) const;

  // {mmc_daily_limit, mmc_calls_today, mmc_remaining}, or {error: text}; never throws for a
  // network or service failure.
  nlohmann::ordered_json status(int timeout_sec = kDefaultCloudTimeout) const;

  const std::string& user() const { return user_; }
  const std::string& signature() const { return sig_; }
  const std::optional<std::string>& mmc_secret() const { return mmc_secret_; }
  const std::string& url() const { return settings_.url; }
  const std::string& header_name() const { return settings_.secret_header; }
  // How many uploads the service refused for the day's quota (HTTP 429) so far: the one signal
  // of an exhausted quota, told apart from every other failure without reading error texts.
  std::uint64_t quota_refusals() const { return quota_refusals_.load(); }

 private:
  std::string user_;
  std::string sig_;
  std::optional<std::string> mmc_secret_;
  CloudSettings settings_;
  mutable std::atomic<std::uint64_t> quota_refusals_{0};
};

// The factory the server uses; the same rules as the constructor.
std::unique_ptr<vt_anpr_mmc> create_mmc_trusted(const std::optional<std::string>& user_name,
                                                const std::optional<std::string>& signature,
                                                const std::optional<std::string>& mmc_secret = std::string());

}  // namespace vantoria::enrichment
