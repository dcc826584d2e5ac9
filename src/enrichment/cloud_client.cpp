/*
 * Sends a vehicle image and its plate results to the cloud enrichment service and returns the JSON
 * answer, and asks the same service for usage figures. An upload runs from enrich through
 * to_jpeg_bytes, which brings the image within the size limits, to post_mmc_anpr, which builds the
 * multipart body. Uploads and usage queries share exchange, which reports trouble as a Failure.
 * That type is translated before it reaches a caller: into exceptions for uploads, into a
 * UsageAnswer for usage. Credentials are scrubbed from those message texts on the way out.
 */
#include "enrichment/cloud_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <limits>
#include <span>

#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"

namespace vantoria::enrichment {

using nlohmann::ordered_json;

namespace {

constexpr const char* kDefaultServiceUrl = "https://mmc.vantoria.example/v1/mmc/anpr";
constexpr const char* kDefaultSecretHeader = "X-VT-MMC-Secret";
constexpr const char* kRefusalText = "Access denied - check the MMC account";

// Bounds what a misbehaving service can make us hold in memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// A failure of the exchange other than an HTTP status. `connection`: the service was never
// reached. The text holds neither the address nor anything sent.
struct Failure {
  bool connection = false;
  std::string text;
};

// Thrown from the body callback to break off a transfer; exchange catches it and turns it into a
// Failure.
struct AnswerTooLarge {};

struct Answer {
  long status = 0;
  std::string body;
};

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// "scheme://host:port" in lower case, enough to tell whether a redirect leaves the service.
std::string origin_of(std::string_view url) {
  // The path, query and fragment are cut off: "Host:8443/v1?x" after the scheme leaves
  // "host:8443". Text without "://" gives an empty origin, which never equals that of an https
  // address. A default port is not filled in, so a host with ":443" and the same host without it
  // count as different.
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  std::string origin(url.substr(0, end));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// One HTTPS exchange. Any final status comes back with its body; everything else is a Failure.
Answer exchange(http::Request request, int timeout_sec) {
  // A time-out of 0 means "do not wait at all", which no connection can satisfy.
  if (timeout_sec == 0) throw Failure{true, "timed out"};
  if (timeout_sec < 0) throw Failure{false, "Timeout value out of range"};
  // Nothing has been sent at this point, hence connection = true, which makes an upload report
  // "Connection failed".
  if (!starts_with_https(request.url)) throw Failure{true, "only https addresses are accepted"};

  request.https_only = true;
  request.expect_continue = false;
  request.connect_timeout = std::chrono::seconds(timeout_sec);
  request.read_timeout = std::chrono::seconds(timeout_sec);
  // An error status has to come back as an Answer, because its body may hold the message shown to
  // the user.
  request.fail_on_error_status = false;
  // The login and the secret travel only to the service itself.
  request.on_redirect = [origin = origin_of(request.url)](const std::string& next, std::string& reason) {
    // The whole origin is compared, so a change of scheme or port is refused just like a change of
    // host.
    if (origin_of(next) == origin) return true;
    reason = "redirect to another host refused";
    return false;
  };
  Answer answer;
  request.on_body = [&answer](std::string_view piece) {
    // Tested before the append, so the stored body never exceeds 16 x 1048576 = 16777216 bytes,
    // however the pieces are cut.
    if (answer.body.size() + piece.size() > kMaxAnswerBytes) throw AnswerTooLarge{};
    answer.body.append(piece);
    return true;
  };
  try {
    http::Result result = http::perform(request);
    answer.status = result.response.status;
  } catch (const http::HttpError& e) {
    using K = http::HttpError::Kind;
    // The first group fails before any request is delivered and is marked as a connection failure.
    // Both time-outs are not, so a connect time-out reads "Request failed: timed out", whereas the
    // zero time-out above reads "Connection failed: timed out".
    switch (e.kind()) {
      case K::Setup:
      case K::Resolve:
      case K::Connect:
      case K::Tls: throw Failure{true, e.what()};
      case K::Timeout:
      case K::ConnectTimeout: throw Failure{false, "timed out"};
      default: throw Failure{false, e.what()};
    }
  } catch (const AnswerTooLarge&) {
    throw Failure{false, "the answer is too large"};
  }
  return answer;
}

using json::truthy;

// The text a value reads as in a message.
std::string text_form(const ordered_json& v) {
  // Strings are returned bare, since dumps would put quotes around them. Null and booleans use
  // Python spelling, so true reads "True".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return pycompat::float_repr(v.get<double>());
  return json::dumps(v);
}

// UTF-8 with every undecodable sequence replaced by U+FFFD.
std::string utf8_replacing(const std::string& bytes) {
  if (bytes.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // ICU lengths are 32-bit, so longer input is cut to what int32_t can express.
  const auto n = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<int32_t>::max()));
  // A first pass without a buffer only measures. It is expected to end in U_BUFFER_OVERFLOW_ERROR,
  // so that code is not treated as a failure.
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), n, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // ICU functions return at once when handed an error code that is already a failure, so the
  // overflow from the measuring pass must be cleared before each real pass.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, &units, bytes.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, wide.data(), units, &err);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, wide.data(), units, &err);
  // A buffer filled exactly, with no room for a terminator, yields only a warning, which U_FAILURE
  // does not count.
  return U_FAILURE(err) ? std::string() : out;
}

// The strict counterpart of utf8_replacing: one ill-formed sequence rejects the whole text. ASCII
// bytes take the short path, the others are decoded by U8_NEXT.
bool valid_utf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int64_t>(bytes.size());
  for (std::int64_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    int32_t j = 0;
    // No UTF-8 sequence is longer than 4 bytes, so a window of 4 is enough. It also keeps the
    // 32-bit index j small for bodies of any size, and at the end of the text it shrinks so that
    // nothing past the buffer is read.
    const auto rest = static_cast<int32_t>(std::min<std::int64_t>(n - i, 4));
    U8_NEXT(s + i, j, rest, c);
    // U8_NEXT signals an ill-formed or truncated sequence with a negative code point.
    if (c < 0) return false;
    i += j;
  }
  return true;
}

// json.loads of decoded text: a byte-order mark is refused, not skipped as the parser would.
ordered_json loads_text(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  return json::loads(text);
}

// The user-facing `message` of an error body; empty when there is none or the body is unreadable.
std::string error_body_message(const std::string& body) {
  // Extracting a message is best effort: a body that is not JSON, such as an HTML error page,
  // gives an empty string, and the caller then picks a text by status. That is why the lenient
  // decoding is used here.
  try {
    std::string text = utf8_replacing(body);
    if (text.empty()) return {};
    ordered_json parsed = loads_text(text);
    if (!parsed.is_object()) return {};
    auto it = parsed.find("message");
    if (it == parsed.end() || !truthy(*it)) return {};
    return text_form(*it);
  } catch (const std::exception&) {
    return {};
  }
}

// A successful answer: UTF-8 JSON holding an object.
ordered_json answer_object(const std::string& body) {
  // A successful answer is data, not just a message, so bad bytes are refused rather than
  // replaced. Parse errors become a Failure as well, which lets callers handle one type.
  if (!valid_utf8(body)) throw Failure{false, "the answer is not valid UTF-8"};
  ordered_json parsed;
  try {
    parsed = loads_text(body);
  } catch (const std::exception& e) {
    throw Failure{false, e.what()};
  }
  if (!parsed.is_object()) throw Failure{false, "the answer is not a JSON object"};
  return parsed;
}

std::string upload_status_message(long status, const std::string& detail) {
  // The service's own message wins over the fixed texts: a 429 with a message shows that message,
  // and one without shows "Daily quota exceeded".
  if (!detail.empty()) return detail;
  switch (status) {
    case 429: return "Daily quota exceeded";
    case 403: return kRefusalText;
    case 401: return "Unauthorized - check MMC secret";
    default: return "MMC server error (" + std::to_string(status) + ")";
  }
}

// A service may echo what it was sent; credentials never leave in a text of ours. Very short
// values are left alone: replacing them would garble ordinary words.
std::string scrubbed(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // The test also drops empty secrets, which callers pass when none is set; an empty needle
    // would match everywhere and the loop would not end.
    if (secret.size() < 4) continue;
    // The search resumes 3 characters on, just past the inserted "***". With the secret "abcd",
    // "key abcd!" becomes "key ***!".
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  }
  return text;
}

// The delimiter line, the part's two header lines and the blank line before its content.
std::string part_head(const std::string& boundary, std::string_view disposition, std::string_view content_type) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; " + std::string(disposition) +
         "\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Must run before either optional is dereferenced; an empty string is refused like a missing
// value.
void check_credentials(const std::optional<std::string>& user, const std::optional<std::string>& sig) {
  if (!user || user->empty() || !sig || sig->empty()) throw ValueError("Invalid credentials");
}

cv::Mat resized(const cv::Mat& src, int width, int height) {
  return image::resize(src, width, height, image::Filter::Lanczos);
}

}  // namespace

CloudSettings cloud_settings() {
  CloudSettings s{kDefaultServiceUrl, kDefaultSecretHeader, std::nullopt};
  // A variable that is set but empty still replaces the default. An empty address is then refused
  // by the constructor, and an empty header name means the secret is not sent.
  if (const char* v = std::getenv("VANTORIA_ANPR_MMC_URL")) s.url = v;
  if (const char* v = std::getenv("VANTORIA_ANPR_MMC_HEADER")) s.secret_header = v;
  return s;
}

std::string usage_url_for(std::string_view service_url) {
  // Everything from "/v1/" on is replaced, so a path of "/v1/mmc/anpr" becomes "/v1/mmc/usage". If
  // "/v1/" does not occur, the whole address is kept and the usage path appended.
  auto cut = service_url.find("/v1/");
  return std::string(service_url.substr(0, cut)) + "/v1/mmc/usage";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    // The unsigned type matters: bytes above 0x7F would otherwise be negative where char is
    // signed, and c >> 4 would index outside kHex. "a b&" becomes "a+b%26", and the byte 0xC3
    // becomes "%C3".
    for (unsigned char c : text) {
      // ASCII classes only: the host process may have set a single-byte locale.
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

// Errors of the exchange and of reading the answer are caught and end up in the outcome, so the
// caller inspects that field instead of catching. The message is scrubbed once, after all the
// branches.
UsageAnswer query_usage(const std::string& usage_url, const std::string& user_id, const std::string& signature,
                        int timeout_sec, const std::optional<std::string>& extra_ca_bundle) {
  UsageAnswer out;
  try {
    http::Request request;
    request.method = "GET";
    request.url = usage_url + "?" + form_encode({{"user_id", user_id}, {"signature", signature}});
    request.extra_ca_bundle = extra_ca_bundle;
    Answer answer = exchange(std::move(request), timeout_sec);
    if (!is_success(answer.status)) {
      out.outcome = UsageAnswer::Outcome::Status;
      out.status = answer.status;
      out.message = error_body_message(answer.body);
    } else {
      out.answer = answer_object(answer.body);
      out.outcome = UsageAnswer::Outcome::Ok;
    }
  } catch (const Failure& f) {
    out.outcome = UsageAnswer::Outcome::Failure;
    out.message = f.text;
  } catch (const std::exception& e) {
    out.outcome = UsageAnswer::Outcome::Failure;
    out.message = e.what();
  } catch (...) {
    out.outcome = UsageAnswer::Outcome::Failure;
    out.message = "unknown failure";
  }
  // The signature travels in the query string, so its encoded form could be echoed too and is
  // scrubbed as well. Encoding it under an empty name gives "=a+b" for "a b", and substr(1) drops
  // the "=". The temporaries behind the string views live until the end of this full expression.
  out.message = scrubbed(std::move(out.message), {signature, form_encode({{"", signature}}).substr(1)});
  return out;
}

std::string jpeg_encode(const cv::Mat& bgr, int quality) {
  std::vector<std::uint8_t> bytes = image::encode_jpeg(bgr, quality);
  return std::string(bytes.begin(), bytes.end());
}

// Gives bytes for the upload, or an empty string for an image that cannot be used; enrich reports
// the latter as "Invalid image". Pixels are first limited in side length, then in encoded size: by
// quality, and if that is not enough, by shrinking once more.
std::string to_jpeg_bytes(const CloudImage& input, const JpegEncoder& encoder) {
  try {
    cv::Mat bgr;
    if (const auto* bytes = std::get_if<std::string>(&input)) {
      // Sent as they are, whatever their format: the service decodes them itself.
      if (bytes->size() <= RAW_PASS_BYTES) return *bytes;
      bgr = image::decode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    } else if (const auto* pixels = std::get_if<cv::Mat>(&input)) {
      // Only non-empty 8-bit pixels with one or three channels are accepted; grey is widened to
      // BGR so that the steps below deal with a single layout.
      if (pixels->empty() || pixels->depth() != CV_8U) return {};
      if (pixels->channels() == 3) {
        // Copying a cv::Mat header shares the caller's pixels, so they must not be modified in
        // place below.
        bgr = *pixels;
      } else if (pixels->channels() == 1) {
        cv::cvtColor(*pixels, bgr, cv::COLOR_GRAY2BGR);
      } else {
        return {};
      }
    } else {
      return {};
    }

    int w = bgr.cols, h = bgr.rows;
    // Shrinks only, and uses one ratio for both sides to keep the proportions. If MAX_SIDE were
    // 2000, 4000 x 3000 would get the ratio 0.5 and become 2000 x 1500.
    if (std::max(w, h) > MAX_SIDE) {
      const double ratio = static_cast<double>(MAX_SIDE) / std::max(w, h);
      bgr = resized(bgr, static_cast<int>(w * ratio), static_cast<int>(h * ratio));
      // The later shrink starts from w and h, so they must follow the resized picture.
      w = bgr.cols;
      h = bgr.rows;
    }

    // An image that fits at the top quality skips the search altogether.
    std::string buf = encoder(bgr, JPEG_Q_START);
    if (buf.size() <= MAX_BYTES) return buf;

    // Highest quality that fits, assuming the size grows with the quality.
    int lo = JPEG_Q_MIN, hi = JPEG_Q_START;
    // Starts from the lowest quality, so that best holds a usable candidate even if no probe in
    // the loop fits. The size test after the loop tells the two cases apart.
    std::string best = encoder(bgr, JPEG_Q_MIN);
    while (lo <= hi) {
      // A bisection: between 10 and 90 it tries 50, then goes on from 51 if that fits or up to 49
      // if it does not. best is replaced only by results that fit, and lo rises each time, so the
      // last one kept has the highest quality.
      const int mid = (lo + hi) / 2;
      buf = encoder(bgr, mid);
      if (buf.size() <= MAX_BYTES) {
        best = std::move(buf);
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (best.size() <= MAX_BYTES) return best;

    // Encoded size is taken to grow with the pixel area, hence the square root for each side, with
    // 0.9 as a margin. At four times the limit the ratio is 0.5 x 0.9 = 0.45, about a fifth of the
    // pixels.
    const double ratio = std::sqrt(static_cast<double>(MAX_BYTES) / static_cast<double>(best.size())) * 0.9;
    // The lower bound of 1 keeps a very narrow picture from being rounded down to a side of 0.
    bgr = resized(bgr, std::max(1, static_cast<int>(w * ratio)), std::max(1, static_cast<int>(h * ratio)));
    buf = encoder(bgr, JPEG_Q_START);
    if (buf.size() <= MAX_BYTES) return buf;
    // The last attempt is returned without another size test.
    return encoder(bgr, JPEG_Q_MIN);
  } catch (...) {
    // Decoding and encoding errors end here too, so callers need to check only for an empty
    // result.
    return {};
  }
}

vt_anpr_mmc::vt_anpr_mmc(const std::optional<std::string>& user_name, const std::optional<std::string>& signature,
                         const std::optional<std::string>& mmc_secret, CloudSettings settings)
    : settings_(std::move(settings)) {
  check_credentials(user_name, signature);
  user_ = *user_name;
  sig_ = *signature;
  mmc_secret_ = mmc_secret;
  if (settings_.url.empty()) throw RuntimeError("MMC endpoint unavailable");
}

EnrichmentReply vt_anpr_mmc::enrich(const cv::Mat& frame, const std::vector<PlateQuery>& plates) {
  // The form behind the common client interface: it converts plates to JSON and the answer back to
  // a typed reply, and takes the default time-out. The overload it calls does the work, so its
  // exceptions pass through.
  return read_reply(enrich(CloudImage(frame), to_json(plates), kDefaultCloudTimeout));
}

ordered_json vt_anpr_mmc::enrich(const CloudImage& image, const ordered_json& items, int timeout_sec) const {
  // Wrong types raise TypeError, while null and an empty list both count as "Empty ANPR results".
  // Both tests come before the costly image work.
  if (!items.is_null() && !items.is_array())
    throw TypeError("anpr_results must be list or None, not " + json::python_type_name(items));
  if (items.is_null() || items.empty()) throw ValueError("Empty ANPR results");
  const std::string img_bytes = to_jpeg_bytes(image);
  if (img_bytes.empty()) throw ValueError("Invalid image");
  // The clock starts after the JPEG has been prepared, so "_client_sec" covers building the
  // request, the exchange and reading the answer. It is rounded to three decimals: 1.2346 s is
  // stored as 1.235.
  const auto t0 = std::chrono::steady_clock::now();
  ordered_json result = post_mmc_anpr(img_bytes, items, timeout_sec);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
  result["_client_sec"] = pycompat::round_to(spent.count(), 3);
  return result;
}

ordered_json vt_anpr_mmc::post_mmc_anpr(std::string_view img_bytes, const ordered_json& items, int timeout_sec) const {
  // Stricter than enrich: here null is a TypeError as well.
  if (!items.is_array()) throw TypeError("anpr_results must be list, not " + json::python_type_name(items));

  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The same string must appear in the Content-Type header and in each delimiter of the body, or
  // the parts cannot be told apart.
  const std::string boundary = "----B" + std::to_string(ms);

  ordered_json user = ordered_json::object();
  user["user_id"] = user_;
  user["signature"] = sig_;
  ordered_json results = ordered_json::object();
  results["results"] = items;
  const std::string user_json = json::dumps(user);
  const std::string results_json = json::dumps(results);

  std::string body;
  // The extra 512 bytes leave room for delimiters and part headers. This only saves reallocations;
  // the string would grow if needed.
  body.reserve(img_bytes.size() + user_json.size() + results_json.size() + 512);
  // The parts go out as user, image and anpr_results. The line break after each content belongs to
  // the delimiter that follows, so the JPEG bytes are not altered by it.
  body += part_head(boundary, R"(name="user")", "application/json") + user_json + "\r\n";
  body += part_head(boundary, R"(name="image"; filename="i.jpg")", "image/jpeg");
  body.append(img_bytes);
  body += "\r\n" + part_head(boundary, R"(name="anpr_results")", "application/json") + results_json + "\r\n";
  // The two trailing hyphens mark this delimiter as the last one.
  body += "--" + boundary + "--\r\n";

  http::Request request;
  request.method = "POST";
  request.url = settings_.url;
  request.extra_ca_bundle = settings_.extra_ca_bundle;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // The secret is sent only if both its value and the header name are non-empty. The name is also
  // listed in credential_headers, to mark that header as one carrying a credential.
  if (mmc_secret_ && !mmc_secret_->empty() && !settings_.secret_header.empty()) {
    request.headers.emplace_back(settings_.secret_header, *mmc_secret_);
    request.credential_headers.push_back(settings_.secret_header);
  }
  request.body = std::move(body);

  Answer answer;
  ordered_json result;
  try {
    answer = exchange(std::move(request), timeout_sec);
    if (is_success(answer.status)) {
      result = answer_object(answer.body);
      auto error = result.find("error");
      // An "error" without "results" makes the call fail even under a 2xx status. If "results" is
      // there too, the answer is kept and a truthy error is copied to "mmc_error", with the
      // original key left in place.
      if (error != result.end() && !result.contains("results"))
        throw Failure{false, "MMC cloud error: " + text_form(*error)};
      if (error != result.end() && truthy(*error)) result["mmc_error"] = *error;
    }
  } catch (const Failure& f) {
    // The connection flag selects the prefix. A missing secret is passed as an empty string, which
    // scrubbed skips.
    throw RuntimeError(scrubbed((f.connection ? "Connection failed: " : "Request failed: ") + f.text,
                                {sig_, mmc_secret_.value_or("")}));
  }
  // An HTTP status always ends in its own message, never in the two above.
  if (!is_success(answer.status)) {
    std::string message = scrubbed(upload_status_message(answer.status, error_body_message(answer.body)),
                                   {sig_, mmc_secret_.value_or("")});
    // Quota exhaustion has an exception type of its own, so callers can tell it from other
    // refusals. It is counted before the throw, although the method is const.
    if (answer.status == 429) {
      ++quota_refusals_;
      throw QuotaExceededError(message);
    }
    throw RuntimeError(message);
  }
  return result;
}

// Does not throw for a failed query: the result then holds an "error" text instead of the three
// counters, so callers look for that key first.
ordered_json vt_anpr_mmc::status(int timeout_sec) const {
  UsageAnswer usage = query_usage(usage_url_for(settings_.url), user_, sig_, timeout_sec, settings_.extra_ca_bundle);
  ordered_json out = ordered_json::object();
  switch (usage.outcome) {
    case UsageAnswer::Outcome::Ok:
      for (const char* key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"}) {
        auto it = usage.answer.find(key);
        // A counter the service leaves out is reported as 0, so the three keys are present in each
        // successful result.
        out[key] = it != usage.answer.end() ? *it : ordered_json(0);
      }
      return out;
    case UsageAnswer::Outcome::Status:
      // The service's own text comes first, then the fixed refusal text for 403, then a general
      // text with the status number.
      if (!usage.message.empty())
        out["error"] = usage.message;
      else if (usage.status == 403)
        out["error"] = kRefusalText;
      else
        out["error"] = "Usage check failed (" + std::to_string(usage.status) + ")";
      return out;
    case UsageAnswer::Outcome::Failure: out["error"] = usage.message; return out;
  }
  return out;
}

std::unique_ptr<vt_anpr_mmc> create_mmc_trusted(const std::optional<std::string>& user_name,
                                                const std::optional<std::string>& signature,
                                                const std::optional<std::string>& mmc_secret) {
  // The constructor makes the same check; here it refuses bad credentials before an object is
  // allocated.
  check_credentials(user_name, signature);
  return std::make_unique<vt_anpr_mmc>(user_name, signature, mmc_secret);
}

}  // namespace vantoria::enrichment
