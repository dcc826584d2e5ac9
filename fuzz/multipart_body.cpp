// A multipart/form-data upload as the recognition routes receive it: sent over a loopback
// connection to the server's own HTTP layer (request target decoding, the library's
// multipart post-processor, the parts it collects) and validated against the upload routes.
//
// Input: the request target, a line break, the Content-Type header's parameters, a line
// break, then the body.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

namespace {

using namespace vantoria::server;

// The application's table, built once: its handlers are never called here.
const std::vector<Route>& routes() {
  static ServerContext ctx;
  static const std::vector<Route> table = route_table(ctx);
  return table;
}

// Echoes what the upload routes would see, after their validation.
class UploadApp : public http::Application {
 public:
  std::optional<http::Response> on_headers(http::Request&, std::size_t&) override { return std::nullopt; }

  http::Response on_request(http::Request& request) override {
    for (const auto& route : routes()) {
      if (route.method != request.method || !match_path(route.path, request.path, &request.path_values)) continue;
      if (auto problem = validate(route, request)) return *problem;
      ordered_json parts = ordered_json::array();
      for (const auto& p : request.parts) {
        parts.push_back({{"name", p.name},
                         {"filename", p.filename ? ordered_json(*p.filename) : ordered_json()},
                         {"content_type", p.content_type},
                         {"size", p.data.size()}});
      }
      return http::json({{"params", request.params}, {"parts", parts}});
    }
    return http::error(404, "Not Found");
  }
};

int g_port = 0;

std::string take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string line(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  std::erase(line, '\r');
  return line;
}

// What happened to the last exchange that got no answer.
std::string g_failure;

// The answer's status, or 0 when the connection failed; the whole answer is read first.
int exchange(const std::string& request) {
  g_failure.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Closed with a reset: neither side keeps a TIME_WAIT entry for each of the millions of runs.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    g_failure = std::string("connect: ") + std::strerror(errno);
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    g_failure = std::string("send: ") + std::strerror(errno);
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[16384];
    g_failure = "no answer within 10 s";
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) g_failure = std::string("recv: ") + std::strerror(errno);
      if (n == 0) g_failure = "closed";
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    g_failure += " after " + std::to_string(answer.size()) + " bytes";
  }
  ::close(fd);
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static UploadApp app;
  static http::Server server(app, http::Limits{.header_deadline_seconds = 5, .body_deadline_seconds = 5});
  server.start("127.0.0.1", 0);
  g_port = server.port();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string target = take_line(rest);
  const std::string type = take_line(rest);
  if (target.empty()) return -1;
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: multipart/form-data; " + type +
                              "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + std::string(rest);
  // The server closes a new connection unanswered while its per-address count still holds
  // finished ones that its polling thread has not yet reaped, which a loaded machine can delay:
  // a few tries apart tell that from an input that really gets no answer.
  int status = 0;
  for (int attempt = 0; attempt < 5 && status == 0; ++attempt) {
    if (attempt > 0) ::usleep(200'000);
    status = exchange(request);
  }
  // No answer at all, or a failure of the server's own, is a fault; refusals are not.
  if (status == 0 || status >= 500) {
    std::fprintf(stderr, "answer status %d (%s)\n", status, g_failure.c_str());
    std::abort();
  }
  return 0;
}
