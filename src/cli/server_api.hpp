#pragma once

// The client side of a running server's HTTP API: its address from --host and --port, and one
// request per call with a JSON or multipart body and the local API token where it may go.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantoria::cli {

// "http://{host}:{port}": the server's default host for an absent or empty host, its default port
// for an absent or zero port; a host holding ":" (IPv6) is bracketed.
std::string server_base_url(const std::optional<std::string>& host, std::optional<std::int64_t> port);
// The host part of a URL as it is written there: "[::1]" for IPv6.
std::string url_host(const std::string& host);

struct UploadFile {
  std::string field;
  std::string file_name;
  std::string content;
  std::string content_type;
};

using FormFields = nlohmann::ordered_json;  // an object: field name to text or number

// The multipart body: files first, then plain fields, then the closing line, all CRLF-ended.
// `"`, CR and LF in names and file names are sent as %22, %0D and %0A.
std::string multipart_body(const std::string& boundary, const std::vector<UploadFile>& files, const FormFields& fields);
// "----Boundary" and 32 random hex digits.
std::string new_boundary();

// Whether the data home's token may be sent to this host: localhost, 127.0.0.0/8, ::1, 0.0.0.0, ::.
bool is_this_machine(const std::string& host);

// The token to send to this server address: one set in VANTORIA_ANPR_API_TOKEN goes anywhere, the
// data home's own only to hosts of this machine; empty when none applies.
std::string token_for(const std::string& url);

// The connection could not be made or the request not sent (refused, unresolved, connect time-out).
class RequestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server answered outside 200-299: "HTTP Error {code}: {reason}"; detail is the answer's
// `detail` text when it sent one.
class StatusFailure : public RequestFailure {
 public:
  StatusFailure(long code, std::string reason, std::string detail);
  long code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& detail() const noexcept { return detail_; }
  // "HTTP {code}: {detail}", or the reason phrase when there is no detail.
  std::string summary() const;

 private:
  long code_;
  std::string reason_;
  std::string detail_;
};
// Nothing more arrived within the time-out once the request was sent.
class TimeoutFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The answer is not JSON.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerRequest {
  std::string url;
  std::string method = "GET";
  FormFields data;                // JSON body (POST/PUT) or plain multipart fields
  std::vector<UploadFile> files;  // non-empty: a multipart POST
  int timeout_seconds = 30;
};

// Sends the request and returns the decoded answer. Throws one of the four failures above.
nlohmann::ordered_json server_api(const ServerRequest& request);

}  // namespace vantoria::cli
