// The HTTP library (GNU libmicrohttpd) behind http::Server: the only file that sees it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "server/connection_share.hpp"
#include "server/http.hpp"

namespace vantoria::server::http {

namespace {

using Clock = std::chrono::steady_clock;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query component (form style) "+" is a space too. A decoded NUL stays
// in the text, so it can never cut a name short.
std::string decode_component(std::string_view s, bool plus_is_space = true) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view qs) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!qs.empty()) {
    const auto amp = qs.find('&');
    const auto piece = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view{} : qs.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode_component(piece), "");
    } else {
      out.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
    }
  }
  return out;
}

// A fixed upper bound of threads that run request handlers and stream producers; started as
// needed and kept until stop, so a burst reuses them and idle connections hold none. Jobs
// beyond the bound wait their turn.
class Dispatcher {
 public:
  explicit Dispatcher(unsigned cap) : cap_(std::max(1U, cap)) {}
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < cap_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Lets every job taken run to its end, then ends the threads.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next one starts
        lock.lock();
        continue;
      }
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      --idle_;
    }
  }

  const unsigned cap_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

enum class Phase { Headers, Body, Responding };

// Per-request state, created when the request line arrives and freed when the request ends.
struct Exchange {
  Request request;
  std::size_t body_limit = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool bad_body = false;  // a multipart body the post-processor could not read
  bool answered = false;
  std::optional<Response> ready;  // the handler's answer, set on a request thread
  MHD_PostProcessor* post = nullptr;
  ~Exchange() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
};

// A connection's deadline for the request it is receiving, and that request's state: owned
// here so it is freed with the connection even when the library never reports the request done
// (one refused before its handler ran).
struct Watch {
  int fd = -1;
  std::string group;  // the per-address share it counts against; empty for loopback
  Phase phase = Phase::Headers;
  Clock::time_point since = Clock::now();
  std::unique_ptr<Exchange> exchange;
};

}  // namespace

struct Server::Impl {
  Application& app;
  std::atomic<bool> stopping{false};
  Limits limits;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  int bound_port = 0;

  std::mutex watch_mutex;
  std::condition_variable watch_cv;
  std::map<MHD_Connection*, Watch> watches;
  ConnectionShare share;
  unsigned jobs_out = 0;  // connections suspended while a request thread works for them
  std::condition_variable jobs_cv;
  std::unique_ptr<Dispatcher> dispatcher;
  bool watch_stop = false;
  std::thread watchdog;
  // Set when a connection arrives; cleared once memory was handed back after the last one left.
  bool used_since_trim = false;
  Clock::time_point last_close = Clock::now();

  Impl(Application& a, Limits l)
      : app(a), limits(l), share(l.connection_limit, l.per_address_limit, l.loopback_reserve) {}

  void set_phase(MHD_Connection* c, Phase phase) {
    std::lock_guard lock(watch_mutex);
    auto it = watches.find(c);
    if (it == watches.end()) return;
    it->second.phase = phase;
    it->second.since = Clock::now();
  }

  // Connections that take too long to send a request are cut: the library's own time-out
  // counts only silence, so a client that trickles one byte a second would hold a slot.
  void watch_loop() {
    std::unique_lock lock(watch_mutex);
    while (!watch_stop) {
      watch_cv.wait_for(lock, std::chrono::milliseconds(500));
      const auto now = Clock::now();
      for (auto& [conn, w] : watches) {
        if (w.phase == Phase::Responding || w.fd < 0) continue;
        const auto limit = std::chrono::seconds(w.phase == Phase::Headers ? limits.header_deadline_seconds
                                                                          : limits.body_deadline_seconds);
        if (now - w.since > limit) {
          ::shutdown(w.fd, SHUT_RDWR);
          w.fd = -1;
        }
      }
      if (watches.empty() && used_since_trim && now - last_close > kTrimAfterIdle) {
        used_since_trim = false;
        lock.unlock();
        release_free_memory();
        lock.lock();
      }
    }
  }

  // Each request thread mallocs from an arena of its own (up to 8 per CPU), and each arena
  // keeps what it once held: after a burst that is tens of MB of free pages. Handed back once the
  // server is idle, so a busy server pays nothing and never faults the pages in again mid-burst.
  static constexpr auto kTrimAfterIdle = std::chrono::seconds(1);
  static void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  MHD_Result queue(MHD_Connection* c, Exchange* ex, const Response& r);

  // The library sends an answer only once the whole body is in, which a sender that never
  // stops never reaches: the 413 is written straight to the socket, the sending side shut, and
  // what is still arriving read and dropped for a moment on a request thread (through a copy of
  // the socket, which outlives the library's close) so the client can read the answer.
  void refuse_mid_body(MHD_Connection* c, const Request& req) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int fd = info->connect_fd;
    const Response r = app.too_large(req);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Content Too Large\r\nConnection: close\r\n";
    if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    std::size_t sent = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (sent < out.size() && Clock::now() < give_up) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
    ::shutdown(fd, SHUT_WR);
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    dispatcher->post([copy] {
      char sink[16384];
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < until) {
        pollfd p{copy, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(copy, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      }
      ::close(copy);
    });
  }

  // Suspends the connection and runs job on a request thread, then hands the connection back
  // to the library. The job must not throw. False once the server is stopping: stop() waits for
  // the jobs out and then stops the library, which must not find a connection still suspended.
  bool run_suspended(MHD_Connection* c, std::function<void()> job) {
    {
      std::lock_guard lock(watch_mutex);
      if (stopping.load()) return false;
      ++jobs_out;
    }
    MHD_suspend_connection(c);
    dispatcher->post([this, c, job = std::move(job)] {
      job();
      MHD_resume_connection(c);
      std::lock_guard lock(watch_mutex);
      if (--jobs_out == 0) jobs_cv.notify_all();
    });
    return true;
  }

  MHD_Result answer_error(MHD_Connection* c, Exchange* ex, int status, const char* detail) {
    return queue(c, ex, error(status, detail));
  }
};

namespace {

void* on_uri(void* cls, const char* uri, MHD_Connection* c) {
  auto* impl = static_cast<Server::Impl*>(cls);
  auto owned = std::make_unique<Exchange>();
  Exchange* ex = owned.get();
  {
    std::lock_guard lock(impl->watch_mutex);
    const auto it = impl->watches.find(c);
    if (it == impl->watches.end()) return nullptr;  // refused at once by the access handler
    it->second.exchange = std::move(owned);
  }
  const std::string_view raw(uri != nullptr ? uri : "");
  const auto q = raw.find('?');
  ex->request.path = decode_component(raw.substr(0, q), false);
  if (q != std::string_view::npos) {
    ex->request.query_string = std::string(raw.substr(q + 1));
    ex->request.query = parse_query(ex->request.query_string);
  }
  return ex;
}

void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
  (void)socket_context;
  auto* impl = static_cast<Server::Impl*>(cls);
  std::lock_guard lock(impl->watch_mutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    Watch w;
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) w.fd = info->connect_fd;
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      w.group = impl->share.opened(info->client_addr);
    }
    impl->watches[c] = std::move(w);
    impl->used_since_trim = true;
  } else {
    // Removed before the library closes the socket, so a number reused later is never cut.
    const auto it = impl->watches.find(c);
    if (it == impl->watches.end()) return;
    impl->share.closed(it->second.group);
    impl->watches.erase(it);
    impl->last_close = Clock::now();
  }
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
  auto* impl = static_cast<Server::Impl*>(cls);
  // A stopping server takes no new connection while its running requests finish.
  if (impl->stopping.load()) return MHD_NO;
  return impl->share.admit(addr) ? MHD_YES : MHD_NO;
}

void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Server::Impl*>(cls);
  std::lock_guard lock(impl->watch_mutex);
  const auto it = impl->watches.find(c);
  if (it != impl->watches.end()) {
    if (it->second.exchange.get() == *con_cls) it->second.exchange.reset();
    it->second.phase = Phase::Headers;
    it->second.since = Clock::now();
  }
  *con_cls = nullptr;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<Header>*>(cls);
  headers->push_back({key != nullptr ? key : "", value != nullptr ? value : ""});
  return MHD_YES;
}

MHD_Result on_part(void* cls, MHD_ValueKind, const char* key, const char* filename, const char* content_type,
                   const char*, const char* data, uint64_t off, size_t size) {
  auto* ex = static_cast<Exchange*>(cls);
  auto& parts = ex->request.parts;
  if (off == 0 || parts.empty() || parts.back().name != (key != nullptr ? key : "")) {
    Part p;
    p.name = key != nullptr ? key : "";
    if (filename != nullptr) p.filename = filename;
    p.content_type = content_type != nullptr ? content_type : "";
    parts.push_back(std::move(p));
  }
  parts.back().data.append(data != nullptr ? data : "", size);
  return MHD_YES;
}

// A streamed body: the producer runs on a request thread while the connection is suspended,
// so a producer that waits for events never holds one of the library's threads.
struct StreamState {
  Server::Impl* impl = nullptr;
  MHD_Connection* connection = nullptr;
  BodyProducer producer;
  std::string pending;
  std::size_t offset = 0;
  bool ended = false;
  bool failed = false;
};

ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  if (s->offset >= s->pending.size()) {
    if (s->failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
    const bool running = s->impl->run_suspended(s->connection, [s] {
      try {
        s->pending = s->producer();
        s->offset = 0;
        s->ended = s->pending.empty();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: streamed response failed: %s\n", e.what());
        s->failed = true;
      } catch (...) {
        s->failed = true;
      }
    });
    if (!running) return MHD_CONTENT_READER_END_OF_STREAM;  // the server is stopping
    return 0;                                               // asked again once the connection is resumed
  }
  const std::size_t n = std::min(max, s->pending.size() - s->offset);
  std::copy_n(s->pending.data() + s->offset, n, buf);
  s->offset += n;
  return static_cast<ssize_t>(n);
}

void free_stream(void* cls) { delete static_cast<StreamState*>(cls); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_caseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The content type the library's form reader will see: the first Content-Type header. It finds
// the boundary parameter by its lower-case name only, while parameter names are
// case-insensitive, so the name is lowered in place (same length) in the library's copy.
bool prepare_multipart(MHD_Connection* c) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (value == nullptr || !starts_with_caseless(value, "multipart/form-data")) return false;
  char* text = const_cast<char*>(value);
  static constexpr std::string_view kName = "boundary=";
  for (char* p = text; *p != '\0'; ++p) {
    if (std::strncmp(p, kName.data(), kName.size()) == 0) break;  // already as the library wants it
    if (starts_with_caseless(std::string_view(p, strnlen(p, kName.size())), kName)) {
      for (std::size_t i = 0; i < kName.size(); ++i) p[i] = kName[i];
      break;
    }
  }
  return true;
}

// A request whose length two readers could take differently (a proxy in front and this
// server) lets a second request hide in the first one's body: refused, and the connection
// closed. Only a single "chunked" coding is read at all.
std::optional<Response> framing_refusal(const Request& r) {
  int codings = 0;
  bool has_length = false;
  std::string_view coding;
  for (const auto& h : r.headers) {
    if (iequals(h.name, "transfer-encoding")) {
      ++codings;
      coding = h.value;
    } else if (iequals(h.name, "content-length")) {
      has_length = true;
    }
  }
  if (codings == 0) return std::nullopt;
  Response out;
  if (has_length) {
    out = error(400, "Content-Length and Transfer-Encoding together");
  } else if (codings > 1 || !iequals(trimmed(coding), "chunked")) {
    out = error(501, "Transfer-Encoding not supported");
  } else {
    return std::nullopt;
  }
  out.headers.push_back({"Connection", "close"});
  return out;
}

Response internal_error(const std::exception* e) {
  std::fprintf(stderr, "Error: unhandled exception in a request: %s\n", e != nullptr ? e->what() : "unknown");
  return error(500, "Internal Server Error");
}

MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* impl = static_cast<Server::Impl*>(cls);
  auto* ex = static_cast<Exchange*>(*con_cls);
  if (ex == nullptr) return MHD_NO;
  auto& req = ex->request;

  if (req.method.empty()) {
    req.method = method != nullptr ? method : "";
    (void)url;  // decoded by the library up to the first NUL; ours from the raw target keeps it
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &req.headers);
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      req.peer = address_text(info->client_addr);
    }
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      req.socket_fd = info->connect_fd;
    }
    req.server_stopping = &impl->stopping;
    impl->set_phase(c, Phase::Body);
    ex->body_limit = impl->limits.max_body;
    if (auto refusal = framing_refusal(req)) return impl->queue(c, ex, *refusal);
    std::optional<Response> early;
    try {
      early = impl->app.on_headers(req, ex->body_limit);
    } catch (const std::exception& e) {
      early = internal_error(&e);
    } catch (...) {
      early = internal_error(nullptr);
    }
    if (early) return impl->queue(c, ex, *early);
    if (const auto cl = req.find_header("content-length")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
      if (end != cl->c_str() && n > ex->body_limit) return impl->queue(c, ex, impl->app.too_large(req));
    }
    if (prepare_multipart(c)) {
      ex->post = MHD_create_post_processor(c, std::size_t{64} * 1024, on_part, ex);
      if (ex->post == nullptr) return impl->answer_error(c, ex, 400, "There was an error parsing the body");
    }
    return MHD_YES;
  }

  if (*upload_data_size != 0) {
    const std::size_t n = *upload_data_size;
    *upload_data_size = 0;
    if (ex->too_large || ex->answered) return MHD_YES;
    ex->received += n;
    if (ex->received > ex->body_limit) {
      ex->too_large = true;
      std::string().swap(req.body);
      req.parts.clear();
      impl->refuse_mid_body(c, req);
      return MHD_NO;  // the library closes the connection
    }
    if (ex->bad_body) return MHD_YES;
    if (ex->post != nullptr) {
      // Answered once the body is in: the library sends nothing earlier.
      if (MHD_post_process(ex->post, upload_data, n) != MHD_YES) {
        ex->bad_body = true;
        req.parts.clear();
      }
    } else {
      req.body.append(upload_data, n);
    }
    return MHD_YES;
  }

  if (ex->ready) {
    const Response r = std::move(*ex->ready);
    ex->ready.reset();
    return impl->queue(c, ex, r);
  }
  if (ex->answered) return MHD_YES;
  impl->set_phase(c, Phase::Responding);
  if (ex->too_large) return impl->queue(c, ex, impl->app.too_large(req));
  if (ex->bad_body) return impl->answer_error(c, ex, 400, "There was an error parsing the body");
  // The handler may wait (a recognition waits for the worker pool): it runs on a request thread
  // and the library's thread goes on serving other connections.
  const bool running = impl->run_suspended(c, [impl, ex] {
    Response r;
    try {
      r = impl->app.on_request(ex->request);
    } catch (const std::exception& e) {
      r = internal_error(&e);
    } catch (...) {
      r = internal_error(nullptr);
    }
    ex->ready = std::move(r);
  });
  return running ? MHD_YES : MHD_NO;  // a stopping server closes the connection unanswered
}

}  // namespace

MHD_Result Server::Impl::queue(MHD_Connection* c, Exchange* ex, const Response& r) {
  MHD_Response* resp = nullptr;
  if (r.streamed()) {
    auto* state = new StreamState{this, c, r.stream};
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, std::size_t{32} * 1024, read_stream, state, free_stream);
    if (resp == nullptr) delete state;
  } else {
    resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) return MHD_NO;
  if (!r.content_type.empty()) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  for (const auto& h : r.headers) {
    // A value holding a line break would split the header; such a header is left out.
    if (h.value.find_first_of("\r\n") != std::string::npos || h.name.find_first_of("\r\n:") != std::string::npos) {
      continue;
    }
    MHD_add_response_header(resp, h.name.c_str(), h.value.c_str());
  }
  const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  if (rc == MHD_YES) {
    ex->answered = true;
    set_phase(c, Phase::Responding);
  }
  return rc;
}

Server::Server(Application& app, Limits limits) : impl_(new Impl(app, limits)) {}

Server::~Server() {
  stop();
  delete impl_;
}

namespace {

// A socket bound to the first address host resolves to, as start() and check_bindable() both
// need it; throws OSError naming host:port.
struct BoundSocket {
  int fd;
  int family;
};

BoundSocket bind_socket(const std::string& host, int port, const std::string& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    throw OSError("could not bind " + where + ": " + gai_strerror(rc));
  }
  const int family = found->ai_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    throw OSError("could not bind " + where + ": " + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
  const int bind_errno = errno;
  freeaddrinfo(found);
  if (rc != 0) {
    ::close(fd);
    throw OSError("could not bind " + where + ": " + std::strerror(bind_errno));
  }
  return {fd, family};
}

std::string where_of(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

void check_bindable(const std::string& host, int port) { ::close(bind_socket(host, port, where_of(host, port)).fd); }

void Server::start(const std::string& host, int port) {
  const std::string where = where_of(host, port);
  const auto [fd, family] = bind_socket(host, port, where);
  if (::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    throw OSError("could not bind " + where + ": " + std::strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listen_fd = fd;
  impl_->stopping = false;
  impl_->watch_stop = false;
  impl_->watchdog = std::thread([this] { impl_->watch_loop(); });
  impl_->dispatcher = std::make_unique<Dispatcher>(impl_->limits.request_threads);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  const auto& l = impl_->limits;
  impl_->daemon = MHD_start_daemon(
      flags, 0, on_accept, impl_, on_access, impl_, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE,
      std::max(1U, l.io_threads), MHD_OPTION_CONNECTION_LIMIT, l.connection_limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      l.per_address_limit, MHD_OPTION_CONNECTION_MEMORY_LIMIT, l.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
      l.idle_timeout_seconds, MHD_OPTION_URI_LOG_CALLBACK, on_uri, impl_, MHD_OPTION_NOTIFY_CONNECTION, on_connection,
      impl_, MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl_, MHD_OPTION_END);
  if (impl_->daemon == nullptr) {
    stop();
    throw OSError("could not serve on " + where);
  }
  impl_->listen_fd = -1;  // the library closes it when it stops
}

void Server::stop() {
  impl_->stopping = true;
  if (impl_->daemon != nullptr) {
    // The library must not stop with a connection suspended: running requests finish first
    // (streams end on their own once the flag is set). New connections are refused by
    // on_accept meanwhile, not by quiescing the daemon: on an epoll daemon with its own threads
    // the quiesce races the threads' own removal of the listening socket, and the library
    // aborts the process when it loses.
    {
      std::unique_lock lock(impl_->watch_mutex);
      impl_->jobs_cv.wait(lock, [this] { return impl_->jobs_out == 0; });
    }
    MHD_stop_daemon(impl_->daemon);  // closes the listening socket
    impl_->daemon = nullptr;
  }
  if (impl_->dispatcher) {
    impl_->dispatcher->stop();
    impl_->dispatcher.reset();
  }
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
  {
    std::lock_guard lock(impl_->watch_mutex);
    impl_->watch_stop = true;
  }
  impl_->watch_cv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

int Server::port() const noexcept { return impl_->bound_port; }

}  // namespace vantoria::server::http
