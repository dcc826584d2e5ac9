// The application behind the real HTTP server: a failing handler's 500, HTTP errors, streamed
// bodies, request framing, and requests served by a bounded set of threads, over loopback
// sockets; the sharing of connection slots between addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "records/database.hpp"
#include "server/app.hpp"
#include "server/connection_share.hpp"
#include "server/http.hpp"

namespace vantoria::server {
namespace {

namespace fs = std::filesystem;

// A connected loopback socket (-1 on failure); reads time out after `seconds`.
int connect_to(int port, int seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without the receive timeout a server that never answers would hang the test; with it recv
  // returns -1 and the reading loops end.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A failed connection closes its descriptor too, because some tests compare the number of open
  // files.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the text and reads until the server closes (or 10 s pass).
std::string exchange(int port, const std::string& request_text) {
  const int fd = connect_to(port);
  // An empty reply fails the callers' checks of the status line, so a refused connection needs no
  // handling of its own.
  if (fd < 0) return "";
  ::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Both the server's close (0) and a timeout (-1) end the loop. A request that leaves the
  // connection open therefore waits here until one of them happens.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs an application with extra test routes behind a real server on a loopback port. Handlers of
// /test/wait block until release() is called; waiting_ and released_ are shared between the
// server's threads and the test, and are accessed under mutex_. A test first calls
// wait_for_waiting to know that its requests are inside the handler, then release() to let them
// finish.
class AppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the name, so TearDown has to remove the directory.
    home_ = fs::temp_directory_path() / ("vt-server-test-" + std::to_string(::getpid()));
    setenv("VANTORIA_ANPR_HOME", home_.c_str(), 1);
    ordered_json config = {{"server", {{"host", "127.0.0.1"}, {"port", 0}, {"threads", 1}}},
                           {"models", {{"detector_version", "v17"}, {"ocr_version", "v17"}}},
                           {"storage", ordered_json::object()}};
    app_ = create_app(config);
    // The routes below start as copies of this one and change what differs, so they stay GET
    // unless they set a method.
    Route boom;
    boom.method = "GET";
    boom.path = "/test/boom";
    boom.handler = [](http::Request&) -> http::Response { throw std::logic_error("secret internals /etc/x"); };
    app_->add_route(boom);
    Route teapot = boom;
    teapot.path = "/test/teapot";
    teapot.handler = [](http::Request&) -> http::Response { throw http::HttpError(418, "Short and stout"); };
    app_->add_route(teapot);
    Route stream = boom;
    stream.path = "/test/stream";
    stream.handler = [](http::Request&) {
      http::Response r;
      r.content_type = "text/event-stream";
      // The counter is made per request and held by a shared pointer, so copies of the producer
      // count down together. It yields a chunk at 3, 2 and 1; at 0 it returns the empty string,
      // which ends the stream.
      auto left = std::make_shared<int>(3);
      r.stream = [left] { return (*left)-- > 0 ? std::string("data: tick\n\n") : std::string(); };
      return r;
    };
    app_->add_route(stream);
    Route parts = boom;
    parts.method = "POST";
    parts.path = "/test/parts";
    parts.handler = [](http::Request& request) {
      ordered_json out = ordered_json::array();
      for (const auto& p : request.parts) {
        // Reports a part as name, file name or null, size in bytes, and the first 8 bytes, which
        // keeps the reply short for large uploads.
        out.push_back(
            {p.name, p.filename ? ordered_json(*p.filename) : ordered_json(), p.data.size(), p.data.substr(0, 8)});
      }
      return http::json(out);
    };
    app_->add_route(parts);
    Route wait = boom;
    wait.path = "/test/wait";
    wait.handler = [this](http::Request&) {
      std::unique_lock lock(mutex_);
      // Counted before blocking and under the lock, so a test that sees the number knows the
      // handler has been entered.
      ++waiting_;
      cv_.notify_all();
      // released_ stays true once set, so a request arriving after the release passes straight
      // through.
      cv_.wait(lock, [this] { return released_; });
      return http::text(200, "released");
    };
    app_->add_route(wait);
    Route slow_stream = boom;
    slow_stream.path = "/test/slow-stream";
    slow_stream.handler = [](http::Request&) {
      http::Response r;
      r.content_type = "text/event-stream";
      auto left = std::make_shared<int>(3);
      r.stream = [left] {
        // The pause comes before the closing empty string as well: four calls, about 400 ms for
        // the whole stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return (*left)-- > 0 ? std::string("data: slow\n\n") : std::string();
      };
      return r;
    };
    app_->add_route(slow_stream);
    server_ = std::make_unique<http::Server>(*app_);
    // Port 0 lets the system pick a free port; the tests ask the server for the number.
    server_->start("127.0.0.1", 0);
  }
  void TearDown() override {
    // Handlers still blocked in /test/wait must be let go before the server is stopped. The server
    // is then destroyed before the application it was built on.
    release();
    server_->stop();
    server_.reset();
    app_.reset();
    fs::remove_all(home_);
    unsetenv("VANTORIA_ANPR_HOME");
  }
  std::string get(const std::string& path) {
    // "Connection: close" is needed because exchange reads until the server closes the connection.
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    // Gives false after ten seconds, so a handler that is never reached fails the test and does
    // not hang it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

  fs::path home_;
  std::unique_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t thread_count() {
  // Linux lists one entry per thread of the process in this directory.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

TEST_F(AppServer, FailingHandlerGives500WithoutInternals) {
  const auto reply = get("/test/boom");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  // Including the blank line in the expected ending proves that the body is exactly this JSON and
  // nothing more.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"detail\":\"Internal Server Error\"}")) << reply;
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  EXPECT_EQ(get("/api/health").substr(0, 15), "HTTP/1.1 200 OK");  // the server goes on
}

TEST_F(AppServer, CheckBindableFailsOnAPortInUseAndKeepsNoSocket) {
  // The iterator opens a descriptor of its own while counting. It is part of both counts, so the
  // comparison still holds.
  const auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_files();
  const int port = server_->port();
  try {
    http::check_bindable("127.0.0.1", port);
    ADD_FAILURE() << "bound a port in use";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "could not bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  http::check_bindable("127.0.0.1", 0);
  // Covers both calls: neither the failed bind nor the successful one on port 0 may leave a socket
  // open.
  EXPECT_EQ(open_files(), before);
  EXPECT_EQ(get("/api/health").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(AppServer, HttpErrorAndStreamedBody) {
  const auto teapot = get("/test/teapot?pretty=false");
  EXPECT_TRUE(teapot.starts_with("HTTP/1.1 418 ")) << teapot;
  EXPECT_TRUE(teapot.ends_with("{\"detail\":\"Short and stout\"}")) << teapot;

  const auto stream = get("/test/stream");
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
  std::size_t ticks = 0;
  for (auto at = stream.find("data: tick"); at != std::string::npos; at = stream.find("data: tick", at + 1)) ++ticks;
  EXPECT_EQ(ticks, 3u);
}

TEST_F(AppServer, WaitingHandlersAndStreamsLeaveOtherRequestsServed) {
  // More waiting handlers than the library has threads, and a stream whose producer sleeps.
  constexpr int kWaiting = 12;
  std::vector<std::thread> clients;
  // Sized before the threads start, so each client writes its own element and the vector never
  // moves.
  std::vector<std::string> replies(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] { replies[i] = get("/test/wait"); });
  }
  ASSERT_TRUE(wait_for_waiting(kWaiting));
  std::string streamed;
  std::thread streamer([&] { streamed = get("/test/slow-stream"); });
  const auto t0 = std::chrono::steady_clock::now();
  // The twelve handlers are still blocked at this point, since release() comes later; a server
  // that needed one of their threads could not answer in time.
  EXPECT_EQ(get("/api/health").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  streamer.join();
  EXPECT_EQ(count_of(streamed, "data: slow"), 3u) << streamed;
  // Must come before the joins: the clients return only when their handlers have answered or their
  // reads time out.
  release();
  for (auto& t : clients) t.join();
  for (const auto& r : replies) EXPECT_TRUE(r.ends_with("released")) << r;
}

TEST_F(AppServer, IdleConnectionsHoldNoThread) {
  get("/api/health");  // the server's threads are up
  // Taken after a first request, so that threads started for it are not blamed on the idle
  // connections.
  const std::size_t before = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(server_->port()));
  EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  // Gives the server time to accept the connections and to start whatever threads it would start
  // for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One thread per connection would add 60; fewer than 10 leaves room for unrelated changes.
  EXPECT_LT(thread_count(), before + 10);
  EXPECT_EQ(get("/api/health").substr(0, 15), "HTTP/1.1 200 OK");
  for (const int fd : idle) ::close(fd);
}

// A GET route streaming `chunk` after each `pause` until the server stops.
Route stream_until_stopped(const std::string& path, const std::string& chunk, std::chrono::milliseconds pause) {
  Route route;
  route.method = "GET";
  route.path = path;
  // The chunk and the pause are captured by value because requests arrive after this function has
  // returned.
  route.handler = [chunk, pause](http::Request& request) {
    http::Response r;
    r.content_type = "text/event-stream";
    r.stream = [chunk, pause, stopping = request.server_stopping] {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      // The flag is read after the pause, so a stop is noticed at the latest one pause after it is
      // set. The empty string then ends the stream.
      return stopping->load() ? std::string() : chunk;
    };
    return r;
  };
  return route;
}

TEST_F(AppServer, StopEndsAStreamThatIsStillProducing) {
  app_->add_route(stream_until_stopped("/test/forever", ": still here\n\n", std::chrono::milliseconds(50)));
  const int fd = connect_to(server_->port());
  const std::string ask = "GET /test/forever HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  char buf[256];
  // Receiving something proves that the reply is under way before the server is told to stop.
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // TearDown stops the same server once more, so a second stop has to be harmless.
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::close(fd);
}

// Stopping while every I/O thread is writing a stream and clients keep connecting: the server
// must neither abort inside the HTTP library nor keep a socket afterwards.
TEST_F(AppServer, StopWhileBusyAndStillBeingConnectedTo) {
  // The empty braces mean a pause of zero, so the producer never sleeps and the writing threads
  // stay busy.
  app_->add_route(stream_until_stopped("/test/endless", std::string(1024, ':') + "\n\n", {}));
  const auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  // The fixture's own server is already counted here; the servers started in the loop must add
  // nothing to it.
  const auto before = open_files();
  for (int round = 0; round < 5; ++round) {
    http::Server server(*app_);
    server.start("127.0.0.1", 0);
    const int port = server.port();
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        while (!done.load()) {
          const int fd = connect_to(port, 2);
          // Once the listening socket is gone, connecting fails and the client ends, even before
          // done is set.
          if (fd < 0) return;
          // Four of the eight clients read the endless stream; the other four connect and close at
          // once, so new connections keep arriving.
          if (i % 2 == 0) {
            const std::string ask = "GET /test/endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            char buf[4096];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
          }
          ::close(fd);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.stop();
    // Set after stop() has returned, so that the clients go on connecting while the server shuts
    // down.
    done = true;
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(open_files(), before);
}

// A request whose length could be read two ways (a proxy in front and this server) could carry
// a second request hidden in its body: refused with one answer and the connection closed; only
// a single "chunked" coding is read at all, and an unknown coding is refused at once.
TEST_F(AppServer, RequestFramingReadOneWayOnly) {
  // A complete second request. In the first two cases the length of 5 covers exactly
  // "0\\r\\n\\r\\n", so under either reading this text would be left over and could be answered as
  // a request of its own.
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + inner, "400"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + inner, "400"},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", "", "501"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", "", "501"},
      {"two codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + inner, "501"},
      {"chunked alone", "Transfer-Encoding: Chunked\r\nConnection: close\r\n", "0\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply =
        exchange(server_->port(), "POST /test/parts HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_TRUE(reply.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << reply;
    // A second status line would mean that the text after the body had been served as another
    // request.
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << c.name << ": " << reply;
    // Less than the ten-second read timeout, so the exchange ended because the server closed the
    // connection, not because the client gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(AppServer, MultipartPartsInOrder) {
  // Each of these bytes could be the start of the line end before a boundary, so the parser has to
  // handle many false starts, also where one read ends and the next begins.
  const std::string big(200000, '\r');  // larger than one read, full of line ends
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"images\"; filename=\"a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      big +
      "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"images\"; filename=\"b.jpg\"\r\n\r\nsecond\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nkorea\r\n--XyZ--\r\n";
  // Media type and parameter names are case-insensitive.
  for (const char* type : {"multipart/form-data; boundary=XyZ", "MULTIPART/FORM-DATA; BOUNDARY=XyZ",
                           "Multipart/Form-Data; charset=utf-8; Boundary=XyZ"}) {
    const auto reply =
        exchange(server_->port(),
                 "POST /test/parts?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: " +
                     std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto json_at = reply.find("\r\n\r\n");
    ASSERT_NE(json_at, std::string::npos) << type << ": " << reply;
    // Parsing without exceptions turns a malformed body into a value that fails the comparison.
    // The size of 200000 shows that the line end before the boundary is not counted as data, and
    // the part without a file name reports null.
    EXPECT_EQ(ordered_json::parse(reply.substr(json_at + 4), nullptr, false),
              ordered_json::parse(R"([["images","a.jpg",200000,"\r\r\r\r\r\r\r\r"],)"
                                  R"(["images","b.jpg",6,"second"],["region",null,5,"korea"]])"))
        << type << ": " << reply.substr(0, 300);
  }
}

// Two servers in one process, each built from its own data home: each answers from its own
// records, settings and log, and stopping one leaves the other's live-event stream running.
TEST(TwoServers, SideBySideEachAnswersFromItsOwnContext) {
  struct Side {
    fs::path home;
    std::unique_ptr<App> app;
    std::unique_ptr<http::Server> server;
    std::string plate;
  };
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.home = fs::temp_directory_path() / ("vt-two-servers-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    side.plate = i == 0 ? "AAA111" : "BBB222";
    // Set anew before each application is built, which is how the two get different data homes.
    setenv("VANTORIA_ANPR_HOME", side.home.c_str(), 1);
    // Models that never load (refused before any file is read), no monitor, no enrichment.
    const ordered_json config = {{"server", {{"host", "127.0.0.1"}, {"port", 0}, {"threads", i + 1}}},
                                 {"models",
                                  {{"detector_version", "v16"},
                                   {"ocr_version", "v17"},
                                   {"detector_model", "640p_fp32"},
                                   {"ocr_model", "fp32"},
                                   {"region", "univ"},
                                   {"backend", "cpu"},
                                   {"confidence", 0.25}}},
                                 {"health", {{"enabled", false}}},
                                 {"mmc", {{"enabled", false}}},
                                 {"storage", ordered_json::object()}};
    side.app = create_app(config);
    side.app->startup();
    side.server = std::make_unique<http::Server>(*side.app);
    side.server->start("127.0.0.1", 0);
    records::NewDetection detection;
    detection.plates = {side.plate};
    detection.confidences = {91};
    detection.bboxes = {{1, 2, 3, 4}};
    // Stored directly through the application's state, so a later history reply shows which
    // database that server reads.
    side.app->context().state.db.load()->add_detection(detection);
  }
  // With the variable gone, the replies below must come from what each application took over when
  // it was built.
  unsetenv("VANTORIA_ANPR_HOME");

  const auto ask = [&](const Side& side, const std::string& method, const std::string& target) {
    const std::string reply = exchange(side.server->port(), method + " " + target +
                                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                                                "close\r\nContent-Length: 0\r\n\r\n");
    const auto body = reply.find("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << target << ": " << reply.substr(0, 200);
    // A reply without a blank line gives a null value, which fails the callers' checks.
    return body == std::string::npos ? ordered_json() : ordered_json::parse(reply.substr(body + 4));
  };
  // Resizes the first server only, from its configured 1 to 3; the second must still report its
  // configured 2.
  ask(sides[0], "PUT", "/api/threads?count=3");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Side& side = sides[i];
    const ordered_json history = ask(side, "GET", "/api/history");
    // A database shared by the two would hold two detections.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["plates"], ordered_json::array({side.plate}));
    const ordered_json health = ask(side, "GET", "/api/health");
    EXPECT_EQ(health["config_dir"], (side.home / "server").string());
    EXPECT_EQ(health["threads"], i == 0 ? 3 : 2);
    const std::string logs = ask(side, "GET", "/api/logs").dump();
    // The resize must be logged by the first server and be absent from the second one's log.
    EXPECT_EQ(logs.find("Thread pool resized") != std::string::npos, i == 0) << logs;
  }

  const int fd = connect_to(sides[1].server->port());
  const std::string events = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
  std::string stream;
  char buf[4096];
  // The text is searched before recv is called, so the loop does not block for more data once the
  // event has arrived.
  for (ssize_t n; stream.find("event: connected") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    stream.append(buf, static_cast<std::size_t>(n));
  ASSERT_NE(stream.find("event: connected"), std::string::npos) << stream;
  // Stopped only after the other server's stream is known to be open, so the log line added next
  // has to travel over a connection that lived through the stop.
  sides[0].server->stop();
  sides[1].app->context().add_log("after the neighbour stopped");
  for (ssize_t n;
       stream.find("after the neighbour stopped") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    stream.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(stream.find("after the neighbour stopped"), std::string::npos) << stream;
  ::close(fd);

  for (auto& side : sides) {
    // The first server is stopped a second time here. Each server goes before its application, and
    // the data home last.
    side.server->stop();
    side.app->shutdown();
    side.server.reset();
    side.app.reset();
    std::error_code ec;
    fs::remove_all(side.home, ec);
  }
}

sockaddr_storage address(const char* text) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return out;
}

// The result points into the argument. Passing a temporary works within one full expression, but
// the pointer must not be kept beyond it.
const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

TEST(ConnectionShare, AddressGroups) {
  // An IPv4 address is a group by itself, also in its mapped IPv6 form. For other IPv6 addresses
  // the first 64 bits count, so 2001:db8:1:2:aaaa::1 falls under 2001:db8:1:2::/64, and
  // 2001:db8:1:3::1 under another group.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& [in, group] : cases) EXPECT_EQ(http::address_group(sa(address(in))), group) << in;
  for (const char* in : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(http::is_loopback(sa(address(in)))) << in;
  }
  // Addresses just past the loopback ranges, and a mapped one whose inner address is not loopback.
  for (const char* in : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "203.0.113.7"}) {
    EXPECT_FALSE(http::is_loopback(sa(address(in)))) << in;
  }
}

TEST(ConnectionShare, NoFewAddressesTakeEverySlotAndLoopbackAlwaysGetsIn) {
  http::ConnectionShare share(10, 3, 2);  // 8 slots for outside peers, 3 per group
  const auto a = address("203.0.113.7");
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i) {
    // admit() only asks; opened() takes the slot and returns the group's key, which closed() needs
    // to give it back.
    ASSERT_TRUE(share.admit(sa(a)));
    held.push_back(share.opened(sa(a)));
  }
  // The group has its 3 connections, so a fourth is refused although 5 of the 8 outside slots are
  // free.
  EXPECT_FALSE(share.admit(sa(a)));
  // Addresses of one IPv6 /64 share one group.
  for (const char* six : {"2001:db8::1", "2001:db8::2", "2001:db8::3"}) {
    ASSERT_TRUE(share.admit(sa(address(six))));
    held.push_back(share.opened(sa(address(six))));
  }
  EXPECT_FALSE(share.admit(sa(address("2001:db8::ffff"))));
  // The neighbouring /64 is a group of its own. No opened() follows, so this takes no slot and the
  // total stays at 6.
  EXPECT_TRUE(share.admit(sa(address("2001:db8:0:1::1"))));
  for (const char* other : {"198.51.100.1", "198.51.100.2"}) {
    ASSERT_TRUE(share.admit(sa(address(other))));
    // Brings the outside connections to 3 + 3 + 2 = 8.
    held.push_back(share.opened(sa(address(other))));
  }
  // 8 outside connections: the last 2 slots are loopback's.
  EXPECT_FALSE(share.admit(sa(address("198.51.100.3"))));
  EXPECT_TRUE(share.admit(sa(address("127.0.0.1"))));
  EXPECT_TRUE(share.admit(sa(address("::1"))));
  EXPECT_EQ(share.opened(sa(address("127.0.0.1"))), "");  // loopback is not counted
  // Gives back one slot of the first group: it falls from 3 to 2 and the total from 8 to 7. Both
  // questions below are then answered yes, because asking takes no slot.
  share.closed(held.front());
  EXPECT_TRUE(share.admit(sa(address("198.51.100.3"))));
  EXPECT_TRUE(share.admit(sa(a)));
}

}  // namespace
}  // namespace vantoria::server
