// /api/health round trips per second over loopback (keep-alive connections, 1 and 16 clients),
// and what the pretty form costs next to pretty=false. Prints figures; asserts nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/server_config.hpp"
#include "server/app.hpp"
#include "server/http.hpp"

namespace {

using namespace vantoria::server;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1. A failed socket() needs no
// check of its own, because connect then fails on the bad descriptor.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for an
  // earlier acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection; false when the connection broke.
bool round_trip(int fd, const std::string& request, std::string& buf) {
  // A short send counts as a broken connection. MSG_NOSIGNAL makes a closed peer show up as an
  // error return instead of a SIGPIPE that would end the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char chunk[8192];
  // npos means the header has not fully arrived. After that it holds the full answer size, and the
  // loop reads until buf reaches it.
  std::size_t need = std::string::npos;
  while (need == std::string::npos || buf.size() < need) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Searches the whole buffer each time, so a blank line split between two reads is still found.
    const auto end = buf.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const auto cl = buf.find("Content-Length: ");
      // On a kept-alive connection the end of the body cannot be told from a close, so an answer
      // without this exact header spelling is treated as a failure.
      if (cl == std::string::npos) return false;
      // 4 skips the blank line's characters and 16 is the length of "Content-Length: ". A header
      // ending at 120 with a length of 50 gives 174 bytes in total.
      need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
  }
  return true;
}

// Round trips per second with `clients` connections for `seconds`.
double rate(int port, int clients, const std::string& query, double seconds) {
  // HTTP/1.1 keeps the connection open unless told otherwise, so each client can reuse one socket
  // for all its round trips.
  const std::string request = "GET /api/health" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Each client counts in a local variable and adds it once at the end, so the threads do not
    // contend for the shared counter. A failed connect contributes 0, and a broken connection ends
    // that client early.
    threads.emplace_back([&] {
      const int fd = connect_to(port);
      std::string buf;
      long n = 0;
      while (fd >= 0 && !stop.load(std::memory_order_relaxed) && round_trip(fd, request, buf)) ++n;
      if (fd >= 0) ::close(fd);
      done += n;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Divides by the time actually elapsed, joins included, because round trips still under way when
  // stop is set are counted too.
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // Set before any thread starts: the token and database go to a throw-away data home.
  const fs::path home = fs::temp_directory_path() / ("vt-bench-server-" + std::to_string(::getpid()));
  setenv("VANTORIA_ANPR_HOME", home.c_str(), 1);
  // Line buffering makes each figure appear as soon as it is printed, even when the output goes to
  // a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The default configuration: start-up needs every key it reads (the models among them).
  auto config = vantoria::config::load_config();
  config["server"]["host"] = "127.0.0.1";
  config["server"]["port"] = 0;
  config["server"]["threads"] = 4;
  auto app = create_app(config);
  app->startup();
  http::Server server(*app);
  server.start("127.0.0.1", 0);
  const int port = server.port();

  rate(port, 4, "", 0.3);  // warm-up
  const double one = rate(port, 1, "", 2.0);
  const double sixteen = rate(port, 16, "", 2.0);
  const double one_compact = rate(port, 1, "?pretty=false", 2.0);
  const double one_pretty = rate(port, 1, "?pretty=true", 2.0);
  std::printf("/api/health over loopback, keep-alive, pretty by default:\n");
  std::printf("  1 client:   %8.0f round trips/s\n", one);
  std::printf("  16 clients: %8.0f round trips/s\n", sixteen);
  // The time ratio is the inverse of the rates: 10000 compact against 8000 pretty round trips/s
  // prints 1.25, meaning the pretty form takes 1.25 times as long.
  std::printf("pretty form vs pretty=false, 1 client: %.0f vs %.0f round trips/s, time ratio %.2f\n", one_pretty,
              one_compact, one_compact / one_pretty);

  // The layer alone, without the network: the same answer built and rewritten in process.
  http::Request req;
  req.method = "GET";
  req.path = "/api/health";
  req.headers = {{"Host", "127.0.0.1"}};
  // Changes the shared req before timing. An empty string sends no pretty parameter at all and so
  // measures the default form.
  const auto time_of = [&](const char* pretty) {
    req.query.clear();
    if (*pretty != '\0') req.query = {{"pretty", pretty}};
    const int n = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::size_t limit = 0;
      // Both calls take the request by non-const reference, so every pass starts from a fresh
      // copy. The copying is part of the measured time in both forms.
      http::Request r = req;
      // on_headers may already produce the answer; on_request runs only when it returns none.
      if (!app->on_headers(r, limit)) app->on_request(r);
    }
    // 20000 passes in 0.5 s come out as 25 us per answer.
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  };
  const double compact_us = time_of("false");
  const double pretty_us = time_of("");
  std::printf("in process, per answer: pretty %.1f us, pretty=false %.1f us, ratio %.2f\n", pretty_us, compact_us,
              pretty_us / compact_us);

  // The server holds a reference to the app, so it stops before the app shuts down, and the data
  // home is deleted last.
  server.stop();
  app->shutdown();
  fs::remove_all(home);
  return 0;
}
