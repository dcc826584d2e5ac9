/*
 * Checks that the URL fetcher refuses internal addresses, connects to the address its resolver
 * gave and reports failures with fixed messages. Small HTTP listeners run on their own threads and
 * record connections and request heads, so a test can show both that a request arrived and that
 * none did. Fetch options with an injected resolver map made-up names to those listeners. Address
 * and URL judgements are tested first, then fetches over loopback, then the HTTP client's own
 * address check, and last a veth network in a separate namespace, which needs root and the ip
 * command.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "common/url_fetch.hpp"

using namespace vantoria;
using url_fetch::FetchError;
using url_fetch::InternalUrlError;
using url_fetch::IpAddress;

namespace {

// A plain-HTTP listener that counts every connection, even one that never sends a request,
// and answers each request head with what `answer` gives for its target. It may live in
// another network namespace: the listening socket is made on a thread that entered it.
class StandIn {
 public:
  using Answer = std::function<std::string(const std::string& target)>;

  explicit StandIn(Answer answer, std::string address = "127.0.0.1", std::string netns = "")
      : answer_(std::move(answer)) {
    std::promise<void> ready;
    // The constructor waits on this future, so port() already holds the bound port when a test
    // builds its URLs.
    auto bound = ready.get_future();
    thread_ = std::thread([&, address, netns] {
      try {
        if (!netns.empty()) {
          const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
          // setns moves only the calling thread, so the test's own thread stays in its namespace
          // while this one listens in the other.
          if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + netns);
          close(fd);
        }
        const bool v6 = address.find(':') != std::string::npos;
        listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sa{};  // large enough for either family
        // Both views share one buffer. The port is left at zero in either view, which lets the
        // kernel pick a free one.
        auto* sa4 = reinterpret_cast<sockaddr_in*>(&sa);
        sa.sin6_family = v6 ? AF_INET6 : AF_INET;
        v6 ? inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) : inet_pton(AF_INET, address.c_str(), &sa4->sin_addr);
        const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), size) != 0 || listen(listen_fd_, 16) != 0)
          throw std::runtime_error("cannot listen on " + address);
        socklen_t len = size;
        // Reads back the port the kernel chose; it is not known before bind.
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(v6 ? sa.sin6_port : sa4->sin_port);
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      serve();
    });
    bound.get();
  }
  ~StandIn() {
    // The serving loop polls for at most 50 ms at a time, so it soon sees the flag. The join comes
    // before the close so that the descriptor is not closed, and its number perhaps reused, while
    // the loop still polls it.
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, because the serving thread may append while a test reads.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Serves one connection at a time until the destructor sets the flag. A slow answer therefore
  // holds up later clients and the destructor's join as well.
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before a byte is read, so a bare connect shows up even when the client sends
      // nothing.
      ++connections_;
      std::string head;
      char buf[4096];
      // Only idle polls raise the counter, so a silent client is dropped after 40 polls of 50 ms,
      // about 2 seconds in all. A head may arrive in several reads; they are joined until the
      // blank line shows up.
      for (int waited = 0; head.find("\r\n\r\n") == std::string::npos && waited < 40 && !stop_;) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) {
          ++waited;
          continue;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        {
          // The head is stored before the reply goes out, so a test that has its response will
          // also find the request in heads().
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        const auto sp = head.find(' ');
        // Takes the text between the first two spaces. For "GET /img HTTP/1.1" the spaces are at 3
        // and 8, so 8 - 3 - 1 = 4 characters from position 4 give "/img".
        const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        const std::string reply = answer_(target);
        for (std::size_t off = 0; off < reply.size();) {
          // send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client
          // that has hung up, as after a time-out or a size limit, into an error return instead of
          // a SIGPIPE that would end the test program.
          const ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      close(fd);
    }
  }

  Answer answer_;
  std::thread thread_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// Each header line in `extra` must bring its own CRLF, because the blank line that ends the head
// follows it directly. A body of "no" gives Content-Length: 2.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// An image server: /img answers the bytes, /moved redirects, /big sends 2 KiB, /gone 404.
StandIn::Answer image_site(const std::string& redirect_to = "/img") {
  return [redirect_to](const std::string& target) {
    if (target == "/img") return reply(200, "JPEGBYTES");
    if (target == "/moved") return reply(302, "", "Location: " + redirect_to + "\r\n");
    if (target == "/big") return reply(200, std::string(2048, 'x'));
    return reply(404, "no");
  };
}

// A name listed more than once resolves to all its addresses in list order. With allow_loopback
// false, `refuse` stays as FetchOptions sets it up.
url_fetch::FetchOptions resolving(std::vector<std::pair<std::string, std::string>> names, bool allow_loopback) {
  url_fetch::FetchOptions o;
  // The names are captured by value because the resolver outlives this call inside the returned
  // options.
  o.resolve = [names](const std::string& host) {
    std::vector<IpAddress> out;
    for (auto& [name, address] : names)
      if (name == host) out.push_back(*IpAddress::parse(address));
    if (out.empty()) throw FetchError("Could not resolve host: " + host);
    return out;
  };
  if (allow_loopback)
    o.refuse = [](const IpAddress& a) {
      return url_fetch::is_internal(a) && a != *IpAddress::parse("127.0.0.1") && a != *IpAddress::parse("::1");
    };
  return o;
}

enum class Verdict { Pass, Internal, Malformed };

}  // namespace

TEST(UrlFetch, AddressClasses) {
  // clang-format off
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.5", true},       {"192.168.1.10", true},     {"127.0.0.1", true},     {"127.255.0.9", true},
      {"0.0.0.0", true},        {"169.254.169.254", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.0.2.1", true},      {"198.18.0.1", true},       {"224.0.0.251", true},   {"240.0.0.1", true},
      {"255.255.255.255", true}, {"100.64.0.1", false},     {"100.127.255.254", false}, {"100.128.0.1", false},
      {"93.184.216.34", false}, {"8.8.8.8", false},         {"::1", true},           {"::", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", true}, {"fe80::1", true},
      {"fec0::1", true},        {"fd12:3456::1", true},     {"ff02::1", true},       {"2001:db8::1", true},
      {"2002:7f00:1::1", true}, {"100::1", true},           {"2606:4700::1111", false}, {"2a00:1450::1", false},
  };
  // clang-format on
  for (auto& [text, internal] : cases) {
    SCOPED_TRACE(text);
    auto a = IpAddress::parse(text);
    ASSERT_TRUE(a);
    EXPECT_EQ(url_fetch::is_internal(*a), internal);
  }
}

// Every form the resolver reads as an address is judged as that address.
TEST(UrlFetch, HostFormsAreJudgedAsTheirAddresses) {
  const std::vector<std::pair<const char*, Verdict>> cases = {
      {"http://10.0.0.5/a.jpg", Verdict::Internal},
      {"http://192.168.1.10:8080/", Verdict::Internal},
      {"http://[::1]:8000/", Verdict::Internal},
      {"http://[fe80::1]/", Verdict::Internal},
      {"http://[fe80::1%25eth0]/", Verdict::Internal},
      {"http://[::ffff:127.0.0.1]/", Verdict::Internal},
      {"http://[::ffff:7f00:1]/", Verdict::Internal},
      {"http://169.254.169.254/latest/meta-data/", Verdict::Internal},
      {"http://0.0.0.0:8000/", Verdict::Internal},
      {"http://user:pw@10.0.0.1/", Verdict::Internal},
      {"http://127.1/", Verdict::Internal},
      {"http://2130706433/", Verdict::Internal},
      {"http://0x7f000001/", Verdict::Internal},
      {"http://0x7f.0.0.1/", Verdict::Internal},
      {"http://0177.0.0.1/", Verdict::Internal},
      {"http://017700000001/", Verdict::Internal},
      {"http://LOCALHOST:80/", Verdict::Internal},
      {"http://localhost.example.com/", Verdict::Internal},
      {"http://metadata.google.internal/", Verdict::Internal},
      {"ftp://10.1.2.3/x", Verdict::Internal},
      {"http://224.0.0.1/", Verdict::Internal},
      {"http://100.64.1.2/", Verdict::Pass},
      {"https://93.184.216.34/plate.jpg", Verdict::Pass},
      {"http://[2606:4700::1111]/", Verdict::Pass},
      {"http://cameras.example.com/", Verdict::Pass},
      {"file:///etc/hostname", Verdict::Pass},  // no host: the scheme fails the fetch
      {"http://[::1/", Verdict::Malformed},
      {"not a url", Verdict::Malformed},
  };
  for (auto& [url, verdict] : cases) {
    SCOPED_TRACE(url);
    Verdict got = Verdict::Pass;
    // No exception leaves the verdict at Pass. The InternalUrlError handler stands first so that
    // an internal address can never be counted as merely malformed.
    try {
      url_fetch::reject_internal_url(url);
    } catch (const InternalUrlError& e) {
      EXPECT_STREQ(e.what(), "URLs pointing to private/internal networks are not allowed");
      got = Verdict::Internal;
    } catch (const FetchError&) {
      got = Verdict::Malformed;
    }
    EXPECT_EQ(got, verdict);
  }
}

TEST(UrlFetch, InternalTargetsAreNeverConnected) {
  StandIn site(image_site());
  const std::string port = std::to_string(site.port());
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/img",          "http://127.1:" + port + "/img",
      "http://0x7f000001:" + port + "/img",         "http://2130706433:" + port + "/img",
      "http://[::ffff:127.0.0.1]:" + port + "/img",
      "http://rebind.test:" + port + "/img",  // one public and one loopback address
      "http://inside.test:" + port + "/img",
  };
  // The public address of rebind.test comes first on purpose: judging only the first answer would
  // let the name through. One internal address is enough to refuse it.
  const auto options =
      resolving({{"rebind.test", "93.184.216.34"}, {"rebind.test", "127.0.0.1"}, {"inside.test", "127.0.0.1"}},
                /*allow_loopback=*/false);
  for (auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_THROW(url_fetch::fetch_url(url, options), InternalUrlError);
  }
  EXPECT_EQ(site.connections(), 0);
}

// Covers the good path over IPv4 and IPv6 first, then the exact message of each failure. The later
// count of heads depends on the order and number of requests made here.
TEST(UrlFetch, FetchesPinnedAndFailsOtherwise) {
  StandIn site(image_site("http://elsewhere.test/img"));
  const std::string base = "http://camera.test:" + std::to_string(site.port());
  auto options = resolving({{"camera.test", "127.0.0.1"}}, /*allow_loopback=*/true);

  // The name exists only in the injected resolver: reaching the stand-in shows the pin.
  EXPECT_EQ(url_fetch::fetch_url(base + "/img", options), "JPEGBYTES");
  ASSERT_EQ(site.heads().size(), 1u);
  // The request still names the host from the URL although the connection went to the resolver's
  // address.
  EXPECT_NE(site.heads()[0].find("Host: camera.test:"), std::string::npos);
  StandIn site6(image_site(), "::1");
  // Only the resolver is swapped. The `refuse` rule from before stays, and it admits ::1 as well
  // as 127.0.0.1.
  options.resolve = resolving({{"camera6.test", "::1"}}, true).resolve;
  EXPECT_EQ(url_fetch::fetch_url("http://camera6.test:" + std::to_string(site6.port()) + "/img", options), "JPEGBYTES");
  options = resolving({{"camera.test", "127.0.0.1"}}, /*allow_loopback=*/true);

  struct Case {
    std::string url;
    std::string message;
  };
  // The limit lies below the 2048 bytes of /big, so that fetch must fail on size.
  options.max_body_bytes = 1024;
  const std::vector<Case> failures = {
      {base + "/moved", "Redirects are not followed"},
      {base + "/missing", "HTTP Error 404"},
      {base + "/big", "The image at the URL is larger than 1024 bytes"},
      {"file:///etc/hostname", "Only http and https URLs can be fetched, not 'file'"},
      {"gopher://camera.test:" + std::to_string(site.port()) + "/",
       "Only http and https URLs can be fetched, not 'gopher'"},
      {"http://unknown.test/img", "Could not resolve host: unknown.test"},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.url);
    try {
      url_fetch::fetch_url(c.url, options);
      ADD_FAILURE() << "fetched";
    } catch (const FetchError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The redirect's target was never asked for.
  EXPECT_EQ(site.heads().size(), 4u);
}

TEST(UrlFetch, IgnoresProxyFromEnvironmentAndStopsAtTheTimeOut) {
  StandIn proxy([](const std::string&) { return reply(200, "FROM-PROXY"); });
  StandIn slow([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return reply(200, "late");
  });
  StandIn site(image_site());
  auto options = resolving({{"camera.test", "127.0.0.1"}}, /*allow_loopback=*/true);

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("ALL_PROXY", proxy_url.c_str(), 1);
  const std::string got = url_fetch::fetch_url("http://camera.test:" + std::to_string(site.port()) + "/img", options);
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(got, "JPEGBYTES");
  EXPECT_EQ(proxy.connections(), 0);

  options.timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(url_fetch::fetch_url("http://camera.test:" + std::to_string(slow.port()) + "/img", options), FetchError);
  // The bound lies between the 1 second limit and the 3 second answer: it leaves room for a loaded
  // machine, yet waiting for the reply would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The socket check under the pin: an address the caller did not allow is never connected.
TEST(UrlFetch, HttpClientRefusesAnAddressBeforeConnecting) {
  StandIn site(image_site());
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(site.port()) + "/img";
  // Plain http has to be allowed here, so that the address callback is what stops the request.
  r.https_only = false;
  std::vector<std::string> asked;
  r.allow_address = [&](const std::string& address) {
    asked.push_back(address);
    return false;
  };
  try {
    http::perform(r);
    ADD_FAILURE() << "connected";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::HttpError::Kind::AddressRefused);
  }
  // The callback gets the bare numeric address without the port, and is asked exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(site.connections(), 0);
}

// A real network in a namespace: the test host lives on 100.64.0.0/10 behind a veth pair, and
// a private address routed to the same namespace shows a refusal that is the fetcher's own.
class UrlFetchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
    if (!process::which("ip")) GTEST_SKIP() << "needs the ip command (iproute2)";
    // Names and addresses come from the process id so that test runs side by side seldom collide.
    // The longest interface name, "vtuf", five digits and a letter, has 10 characters, within
    // Linux's limit of 15.
    const int id = static_cast<int>(getpid() % 60000);
    ns_ = "vt-urlfetch-" + std::to_string(id);
    outer_ = "vtuf" + std::to_string(id) + "a";
    inner_ = "vtuf" + std::to_string(id) + "b";
    const std::string net = std::to_string(64 + id % 60) + "." + std::to_string((id / 60) % 250);
    host_side_ = "100." + net + ".1";
    test_host_ = "100." + net + ".2";
    private_host_ = "10.251." + std::to_string(id % 250) + ".2";
    // The order matters: the inner end moves into the namespace before it gets its addresses,
    // since a move drops them, and the route comes last because its gateway must be reachable
    // through a link that is up.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "link", "add", outer_, "type", "veth", "peer", "name", inner_},
        {"ip", "link", "set", inner_, "netns", ns_},
        {"ip", "addr", "add", host_side_ + "/30", "dev", outer_},
        {"ip", "link", "set", outer_, "up"},
        {"ip", "-n", ns_, "addr", "add", test_host_ + "/30", "dev", inner_},
        {"ip", "-n", ns_, "addr", "add", private_host_ + "/32", "dev", inner_},
        {"ip", "-n", ns_, "link", "set", inner_, "up"},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "route", "add", private_host_ + "/32", "via", test_host_},
    };
    // Set before the first step, so TearDown also removes a network that was only partly built;
    // googletest runs TearDown even after a skip in SetUp.
    created_ = true;
    for (auto& argv : steps) {
      auto r = process::run_capture(argv, std::chrono::seconds(10));
      if (r.code != 0) GTEST_SKIP() << "cannot build the test network: " << r.err;
    }
  }
  void TearDown() override {
    if (created_) {
      // Deleting one end of a veth pair removes the other too, along with the routes through it.
      // Exit codes are ignored, as either object may not exist after a failed step.
      process::run_capture({"ip", "link", "del", outer_}, std::chrono::seconds(10));
      process::run_capture({"ip", "netns", "del", ns_}, std::chrono::seconds(10));
    }
  }

  std::string ns_, outer_, inner_, host_side_, test_host_, private_host_;
  bool created_ = false;
};

TEST_F(UrlFetchNetns, PinnedFetchNoRedirectAndRefusedPrivateTarget) {
  // `ip netns add` puts the namespace's handle under /run/netns, which is the path the listening
  // thread opens.
  StandIn site(image_site(), test_host_, "/run/netns/" + ns_);
  StandIn hidden(image_site(), private_host_, "/run/netns/" + ns_);
  const std::string site_port = std::to_string(site.port());

  // The production policy throughout; only names come from the test's resolver.
  auto options = resolving({{"camera.test", test_host_}, {"hidden.test", private_host_}}, /*allow_loopback=*/false);
  options.refuse = nullptr;
  EXPECT_EQ(url_fetch::fetch_url("http://" + test_host_ + ":" + site_port + "/img", options), "JPEGBYTES");
  EXPECT_EQ(url_fetch::fetch_url("http://camera.test:" + site_port + "/img", options), "JPEGBYTES");
  EXPECT_NE(site.heads().back().find("Host: camera.test:"), std::string::npos);

  EXPECT_THROW(url_fetch::fetch_url("http://camera.test:" + site_port + "/moved", options), FetchError);
  // Two fetches of /img and one of /moved; a followed redirect would have added a fourth head.
  EXPECT_EQ(site.heads().size(), 3u);

  // The private host is reachable from here (a plain connect gets through) ...
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(hidden.port()));
  inet_pton(AF_INET, private_host_.c_str(), &sa.sin_addr);
  // Without this proof of a working route, the refusals below could be mere network failures.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  for (int i = 0; i < 100 && hidden.connections() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hidden.connections(), 1);

  // ... and the fetcher still never goes there, by address or by name.
  const std::string hidden_port = std::to_string(hidden.port());
  EXPECT_THROW(url_fetch::fetch_url("http://" + private_host_ + ":" + hidden_port + "/img", options), InternalUrlError);
  EXPECT_THROW(url_fetch::fetch_url("http://hidden.test:" + hidden_port + "/img", options), InternalUrlError);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hidden.connections(), 1);
}
