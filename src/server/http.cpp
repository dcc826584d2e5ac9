/*
 * Gives route handlers their request look-ups, response builders and error type, independent of
 * the HTTP library. It also tests whether a client has left and counts the places for long-lived
 * streams, which handlers need when they stream a body.
 */
#include "server/http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "common/json_text.hpp"

namespace vantoria::server::http {

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), while bytes above 127
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool peer_closed(int socket_fd) noexcept {
  if (socket_fd < 0) return false;
  pollfd p{socket_fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout makes poll return at once; no event, or a failed poll, counts as still
  // connected.
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) return true;
  char byte = 0;
  // Readable: end of stream only when a peek finds nothing (a pipelined request is not an end).
  return ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool Request::peer_closed() const { return http::peer_closed(socket_fd); }

// Searches from the back so that the last of several equal headers wins.
std::optional<std::string> Request::find_header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->name, name)) return it->value;
  }
  return std::nullopt;
}

std::string Request::header(std::string_view name) const { return find_header(name).value_or(""); }

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (auto it = query.rbegin(); it != query.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::vector<const Part*> Request::files(std::string_view name) const {
  std::vector<const Part*> out;
  for (const auto& p : parts) {
    // An empty filename still marks a file, since only its presence is tested. The pointers refer
    // into parts and hold only while it is unchanged.
    if (p.name == name && p.filename) out.push_back(&p);
  }
  return out;
}

// Returns the first match, unlike headers and query values, where the last wins.
const Part* Request::field(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && !p.filename) return &p;
  }
  return nullptr;
}

Response json(int status, const ordered_json& value) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body =
      vantoria::json::dumps(value, {.indent = -1, .ensure_ascii = false, .compact = true, .replace_invalid = true});
  return r;
}

Response json(const ordered_json& value) { return json(200, value); }

Response error(int status, const std::string& detail) { return json(status, ordered_json{{"detail", detail}}); }

Response text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

std::shared_ptr<void> acquire_live_stream() {
  static std::atomic<int> taken{0};
  // Adding before testing keeps two callers from sharing the last place: with 64 taken, fetch_add
  // returns 64 and the addition is undone.
  if (taken.fetch_add(1) >= kMaxLiveStreams) {
    taken.fetch_sub(1);
    return nullptr;
  }
  // The deleter frees nothing but lowers the static counter, once, when the last copy of the
  // handle goes.
  return std::shared_ptr<void>(static_cast<void*>(&taken),
                               [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_sub(1); });
}

// what() reads like "404: Image not found". The base is initialised first, so detail is moved from
// only after that text is built.
HttpError::HttpError(int status, std::string detail)
    : std::runtime_error(std::to_string(status) + ": " + detail), status_(status), detail_(std::move(detail)) {}

}  // namespace vantoria::server::http
