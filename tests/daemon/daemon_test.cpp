/*
 * Checks the daemon layer in two ways. Captured text and fixed values go through the listing
 * parsers and the formatters, whose results are compared exactly, while the pid file, start and
 * stop tests use the file system, real processes and one real server. These latter tests share
 * process-wide state: environment variables, captured stdout and the signal sender. Each therefore
 * points the home variable at its own temporary directory before it touches the pid file, and puts
 * the state back before it ends. A listing row must yield both a port and a pid to count as a
 * listener in the ss, netstat and lsof cases.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.hpp"
#include "daemon/daemon.hpp"
#include "daemon/internal.hpp"
#include "support/scoped_env.hpp"

namespace vantoria::daemon {
namespace {

using test_support::ScopedEnv;

struct Expected {
  int port;
  pid_t pid;
  std::string address;
};

// Order matters, since rows are compared index by index. The size check is an ASSERT because the
// loop indexes got by want's length; a mismatch leaves this helper, not the calling test.
void expect_listeners(const std::vector<Listener>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].port, want[i].port) << i;
    EXPECT_EQ(got[i].pid, want[i].pid) << i;
    EXPECT_EQ(got[i].address, want[i].address) << i;
  }
}

// Captured from `ss -tlnp`: the owner shows only for processes the caller may see.
TEST(Listings, SsAndNetstat) {
  // Seven LISTEN rows give six listeners: the header and the first row, which has no users column,
  // are dropped.
  const std::string ss =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
      "LISTEN 0      128          0.0.0.0:2024       0.0.0.0:*\n"
      "LISTEN 0      5          127.0.0.1:39239      0.0.0.0:*    users:((\"python3\",pid=6566,fd=17))\n"
      "LISTEN 0      128            [::1]:35691         [::]:*    users:((\"vt-anpr\",pid=13420,fd=3))\n"
      "LISTEN 0      4096   127.0.0.53%lo:53         0.0.0.0:*    users:((\"systemd-resolve\",pid=640,fd=14))\n"
      "LISTEN 0      128          0.0.0.0:8000       0.0.0.0:*    users:((\"vt-anpr\",pid=4242,fd=7))\n"
      "LISTEN 0      128             [::]:8000          [::]:*    users:((\"vt-anpr\",pid=4242,fd=8))\n"
      "LISTEN 0      128                *:9000             *:*    users:((\"node\",pid=77,fd=20))\n";
  // Brackets and the "%lo" interface suffix are stripped from the addresses. Port 8000 appears
  // twice for one pid, once per address family, and both entries stay: the parser does not merge
  // by port or pid.
  expect_listeners(parse_ss_listing(ss), {{39239, 6566, "127.0.0.1"},
                                          {35691, 13420, "::1"},
                                          {53, 640, "127.0.0.53"},
                                          {8000, 4242, "0.0.0.0"},
                                          {8000, 4242, "::"},
                                          {9000, 77, "*"}});
  // Captured from `netstat -tlnp` in the C locale; "-" is a process it may not show.
  const std::string netstat =
      "Active Internet connections (only servers)\n"
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n"
      "tcp        0      0 127.0.0.1:8001          0.0.0.0:*               LISTEN      5150/vt-anpr\n"
      "tcp        0      0 0.0.0.0:2024            0.0.0.0:*               LISTEN      -\n"
      "tcp6       0      0 :::8002                 :::*                    LISTEN      5151/vt-anpr\n"
      "tcp        0      0 127.0.0.1:8003          127.0.0.1:41000         ESTABLISHED 5150/vt-anpr\n";
  // The same parser accepts netstat text. ":::8002" has to be split at its last colon to give "::"
  // and 8002. The ESTABLISHED row is left out although it names a pid, so the state counts as well
  // as the owner.
  expect_listeners(parse_ss_listing(netstat), {{8001, 5150, "127.0.0.1"}, {8002, 5151, "::"}});
}

TEST(Listings, PidOfOneLine) {
  // Covers both spellings of the owner, "pid=4242" and "4242/name". A line without an owner, or an
  // empty one, gives nullopt instead of an error.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:((\"vt-anpr\",pid=4242,fd=7))", 4242},
      {"tcp 0 0 127.0.0.1:8001 0.0.0.0:* LISTEN 4242/vt-anpr", 4242},
      {"tcp 0 0 0.0.0.0:2024 0.0.0.0:* LISTEN -", std::nullopt},
      {"LISTEN 0 128 0.0.0.0:2024 0.0.0.0:*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, pid] : cases) EXPECT_EQ(extract_pid_from_ss_line(line), pid) << line;
}

// Captured from `lsof -nP -iTCP -sTCP:LISTEN`.
TEST(Listings, Lsof) {
  // The last two rows are malformed on purpose: one has too few columns, the other has "x" where
  // the pid belongs. Both are skipped without spoiling the rows before them.
  const std::string lsof =
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "vt-anpr  4242 root    7u  IPv4 569276      0t0  TCP 127.0.0.1:8000 (LISTEN)\n"
      "vt-anpr  4242 root    8u  IPv6 569277      0t0  TCP [::1]:8000 (LISTEN)\n"
      "python3  6566 root   17u  IPv4 569300      0t0  TCP *:39239 (LISTEN)\n"
      "short    1 root\n"
      "odd      x   root    3u  IPv4 1 0t0 TCP *:1 (LISTEN)\n";
  expect_listeners(parse_lsof_listing(lsof), {{8000, 4242, "127.0.0.1"}, {8000, 4242, "::1"}, {39239, 6566, "*"}});
}

// Captured from /proc/net/tcp and tcp6: only state 0A listens; words are little-endian here.
TEST(Listings, ProcNet) {
  // Captured lines stay whole.
  // clang-format off
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4108 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 569276 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F40 0100007F:A028 01 00000000:00000000 00:00000000 00000000     0        0 570001 1 0 20 4 30 10 -1\n";
  // clang-format on
  const auto v4 = parse_proc_net_tcp(tcp, false);
  // The third row shares port 1F40 with the second but has state 01, a connection and not a
  // listener, so two rows remain.
  ASSERT_EQ(v4.size(), 2u);
  // The port is plain hexadecimal and is not byte-swapped: 07E8 is 7 * 256 + 232 = 2024.
  EXPECT_EQ(v4[0].port, 2024);
  EXPECT_EQ(v4[0].address, "0.0.0.0");
  EXPECT_EQ(v4[1].port, 8000);
  // The address word is swapped: 0100007F holds the bytes 7F 00 00 01 once reversed, which is
  // loopback.
  EXPECT_EQ(v4[1].address, "127.0.0.1");
  EXPECT_EQ(v4[1].inode, 569276u);
  // clang-format off
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:8B6B 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 306535 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 306536 1 0 100 0 0 10 0\n";
  // clang-format on
  const auto v6 = parse_proc_net_tcp(tcp6, true);
  ASSERT_EQ(v6.size(), 2u);
  // An IPv6 address is four such words, each swapped on its own. The last one, 01000000, becomes
  // 00000001 and gives "::1"; reversing all sixteen bytes at once would put the 1 at the wrong
  // end.
  EXPECT_EQ(v6[0].address, "::1");
  EXPECT_EQ(v6[0].port, 35691);
  EXPECT_EQ(v6[1].address, "::");
  EXPECT_EQ(v6[1].inode, 306536u);
}

TEST(Uptime, Table) {
  // The unit is chosen before rounding, so 59.6 stays in seconds as "60s" and 3599 in minutes as
  // "60m". Halves go to the even number: 90 s is 1.5 and 150 s is 2.5 minutes, both "2m". From one
  // hour on the smaller unit is cut, not rounded: 86399 s gives "23h 59m". A zero smaller unit is
  // omitted, as in "1h".
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0s"},       {0.5, "0s"},        {1.5, "2s"},   {59, "59s"},      {59.6, "60s"},
      {60, "1m"},      {90, "2m"},         {150, "2m"},   {3599, "60m"},    {3600, "1h"},
      {3660, "1h 1m"}, {86399, "23h 59m"}, {86400, "1d"}, {90000, "1d 1h"}, {172800.5, "2d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_uptime(seconds), text) << seconds;
}

TEST(ServerTable, LayoutAndMarker) {
  const std::vector<ordered_json> servers = {
      {{"pid", 4242}, {"port", 8001}, {"version", "4.0.0"}, {"uptime", 5.0}, {"uptime_str", "5s"}, {"ours", false}},
      {{"pid", 77},
       {"port", 8000},
       {"version", "4.1.0-rc.12345"},
       {"uptime", 7200.0},
       {"uptime_str", "2h"},
       {"ours", true}},
  };
  testing::internal::CaptureStdout();
  print_server_table(servers);
  // Rows keep the order of the input. Columns are padded but never cut, so the long version pushes
  // its uptime to the right. The padding after the uptime is there even when no marker follows.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n"
            "  #   PID      Port    Version    Uptime    \n"
            "  1   4242     8001    4.0.0      5s         \n"
            "  2   77       8000    4.1.0-rc.12345 2h         * (current)\n"
            "\n"
            "2 ANPR server(s) running. * = matches current config.\n");
  testing::internal::CaptureStdout();
  print_server_table({servers[0]});
  const std::string one = testing::internal::GetCapturedStdout();
  // With no row marked as ours, the sentence explaining the asterisk is left out of the footer.
  EXPECT_TRUE(one.ends_with("5s         \n\n1 ANPR server(s) running.\n")) << one;
}

TEST(PidFile, ReadingAndLauncherEnvironment) {
  // The pid in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto home = std::filesystem::temp_directory_path() / ("vt-daemon-" + std::to_string(::getpid()));
  ScopedEnv env("VANTORIA_ANPR_HOME", home.c_str());
  std::filesystem::create_directories(home / "server");
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"4242", 4242}, {"4242\n", 4242}, {"  4242 \n", 4242}, {"abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, pid] : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // read_our_pid opens the file. Each round truncates what the previous one wrote.
    std::ofstream(get_pid_file()) << text;
    EXPECT_EQ(read_our_pid(), pid) << text;
  }
  write_pid_file(31337);
  EXPECT_EQ(read_our_pid(), 31337);
  remove_pid_file();
  // The second call finds no file and must still return normally.
  remove_pid_file();
  EXPECT_EQ(read_our_pid(), std::nullopt);
  // To kill(), 0 and negative numbers mean process groups, so passing them through could report a
  // live process where there is no such pid.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-5));
  EXPECT_TRUE(is_process_alive(::getpid()));

  // Compares whole entries, so "NAME=" does not match "NAME=sdk-cli".
  const auto has = [](const std::vector<std::string>& e, const std::string& entry) {
    return std::find(e.begin(), e.end(), entry) != e.end();
  };
  {
    ScopedEnv unset("VANTORIA_ANPR_STARTED_BY", nullptr);
    EXPECT_TRUE(has(launcher_env(), "VANTORIA_ANPR_STARTED_BY=sdk-cli"));
    // The default goes into the returned list only; the calling process keeps its own environment
    // unchanged.
    EXPECT_EQ(std::getenv("VANTORIA_ANPR_STARTED_BY"), nullptr);
  }
  {
    ScopedEnv empty("VANTORIA_ANPR_STARTED_BY", "");
    // Set but empty counts as set, so the default does not replace it.
    EXPECT_TRUE(has(launcher_env(), "VANTORIA_ANPR_STARTED_BY="));
  }
  std::filesystem::remove_all(home);
}

// A program other than vt-anpr that calls the manager (this test, the Python module) must never
// start or ask copies of itself: each copy would run the same calls again.
TEST(Start, ChildrenRunVtAnprNotTheCaller) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(program_path(), self);
  EXPECT_EQ(program_path().filename(), "vt-anpr");
  EXPECT_EQ(server_command_line("::1", 8000, std::nullopt, 2),
            (std::vector<std::string>{program_path().string(), "server", "run", "--host", "::1", "--port", "8000",
                                      "--threads", "2"}));
}

// Unset, empty or unusable settings keep the 120 s readiness wait.
TEST(Start, ReadinessTimeoutSetting) {
  // Values are seconds and may have a fraction: "0.5" is 500 ms. "15s" is rejected whole, not read
  // as 15, and "1e9" falls back although it is a number.
  const std::vector<std::pair<const char*, long long>> cases = {
      {nullptr, 120000}, {"", 120000},    {"15", 15000},   {"0.5", 500},    {"0", 120000},
      {"-3", 120000},    {"ten", 120000}, {"15s", 120000}, {"1e9", 120000},
  };
  for (const auto& [value, ms] : cases) {
    ScopedEnv env("VANTORIA_ANPR_READY_TIMEOUT", value);
    EXPECT_EQ(readiness_timeout().count(), ms) << (value ? value : "unset");
  }
}

// Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The socket
// is closed so that the server under test can bind the port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The `vt-anpr` on PATH runs the server as a child of its own (a wrapper that does not exec):
// the server that listens is recorded, so status and stop find it.
TEST(Start, AServerForkedByTheStartedProgramIsRecorded) {
  const char* real = std::getenv("VT_ANPR_BIN");
  ASSERT_NE(real, nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("vt-daemon-wrap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  // For "server run" the script starts the real program in the background and waits, so the
  // listener's pid differs from the pid that was spawned. Other commands replace the shell through
  // exec.
  std::ofstream(dir / "bin" / "vt-anpr") << "#!/bin/sh\nif [ \"$1 $2\" = \"server run\" ]; then \"" << real
                                         << "\" \"$@\" & wait $!; exit $?; fi\nexec \"" << real << "\" \"$@\"\n";
  std::filesystem::permissions(dir / "bin" / "vt-anpr", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str());
  ScopedEnv home("VANTORIA_ANPR_HOME", (dir / "home").c_str());
  ScopedEnv ready("VANTORIA_ANPR_READY_TIMEOUT", "60");
  // Stops the test here if the lookup on PATH does not find the wrapper, as the rest would then
  // prove nothing about it.
  ASSERT_EQ(program_path(), dir / "bin" / "vt-anpr");
  const int port = free_port();
  testing::internal::CaptureStdout();
  const StartOutcome outcome = start_daemon("127.0.0.1", port, std::nullopt, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto listener = find_listener_on_port(port);
  ASSERT_TRUE(listener.has_value()) << out;
  EXPECT_EQ(outcome, StartOutcome::Ready) << out;
  // The recorded pid is the one that owns the port, not that of the waiting shell.
  EXPECT_EQ(read_our_pid(), listener->pid) << out;
  EXPECT_NE(out.find(" done!"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(stop_server(false, port, std::nullopt, false));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(is_process_alive(listener->pid));
  std::filesystem::remove_all(dir);
}

// A stop whose signals change nothing reports it and keeps the pid file.
TEST(Stop, CouldNotStop) {
  const auto home = std::filesystem::temp_directory_path() / ("vt-daemon-stop-" + std::to_string(::getpid()));
  ScopedEnv env("VANTORIA_ANPR_HOME", home.c_str());
  process::SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = process::Child::spawn(options);
  write_pid_file(child->pid());
  std::vector<int> sent;
  // Claims success but sends nothing, so the child stays alive and the stop has to notice that by
  // itself.
  set_signal_sender_for_tests([&](pid_t, int sig) {
    sent.push_back(sig);
    return true;
  });
  testing::internal::CaptureStdout();
  const bool stopped = stop_server(true, std::nullopt, child->pid(), false);
  const std::string out = testing::internal::GetCapturedStdout();
  // The lambda refers to the local vector, so it must be taken out before this test returns.
  set_signal_sender_for_tests({});
  EXPECT_FALSE(stopped);
  EXPECT_EQ(out, "\u26a0\ufe0f  PID " + std::to_string(child->pid()) +
                     " is not a known ANPR server, killing anyway (--force).\nCould not stop PID " +
                     std::to_string(child->pid()) + "\n");
  // A forced stop goes straight to SIGKILL and sends it once.
  EXPECT_EQ(sent, std::vector<int>{SIGKILL});
  EXPECT_EQ(read_our_pid(), child->pid());
  child->stop(std::chrono::seconds(1), std::chrono::seconds(5));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vantoria::daemon
