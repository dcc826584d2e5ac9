#include "server/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "config/server_settings.hpp"
#include "server/app.hpp"
#include "server/http.hpp"
#include "server/lifecycle.hpp"

namespace vantoria::server {

namespace {

// Written by the signal handler, read by the waiter thread.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int run_server(const RunOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // History, photographs and logs are for the owner only: every folder and file the server
  // makes (a new data home included) is private, whatever the caller's umask.
  ::umask(077);

  // Lifecycle: a handler, not a blocked-signal wait, because libraries may have started threads
  // before this point with the signals unblocked, and the default action would end the process
  // without stopping a local engine's child. Taken from before start-up on, so a stop during a
  // slow engine start ends that start (the process manager kills after 5 s).
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("Error: pipe");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::mutex signal_mutex;
  std::condition_variable signal_cv;
  bool signalled = false;
  std::thread signal_waiter([&] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    begin_mmc_shutdown();
    std::lock_guard lock(signal_mutex);
    signalled = true;
    signal_cv.notify_all();
  });
  // Every way out ends the waiter.
  struct WaiterEnd {
    std::thread& waiter;
    ~WaiterEnd() {
      on_stop_signal(0);
      waiter.join();
    }
  } waiter_end{signal_waiter};
  auto stop_requested = [&] {
    std::lock_guard lock(signal_mutex);
    return signalled;
  };

  std::unique_ptr<App> app;
  std::string host;
  int port = 0;
  config::ServerConfig config;
  try {
    config = options.config_file ? config::load_server_config(*options.config_file) : config::load_server_config();
    config.set_server_values(options.host, options.port, options.threads);
    host = config.server.host.get();
    port = config.server.port.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: server start-up failed: %s\n", e.what());
    return 1;
  }
  // A port in use ends start-up at once, before minutes of model loading; the server binds
  // again after loading (and reports that failure too).
  try {
    http::check_bindable(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  try {
    app = create_app(std::move(config));
    if (options.started_by) app->set_started_by(*options.started_by);
    if (options.config_file) app->set_config_file(*options.config_file);
    app->startup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: server start-up failed: %s\n", e.what());
    return 1;
  }

  if (stop_requested()) {
    app->shutdown();
    return 0;
  }
  http::Server server(*app);
  try {
    server.start(host, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    try {
      app->shutdown();
    } catch (...) {
    }
    return 1;
  }
  app->announce_ready();

  {
    std::unique_lock lock(signal_mutex);
    signal_cv.wait(lock, [&] { return signalled; });
  }
  server.stop();
  try {
    app->shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: server shut-down failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vantoria::server
