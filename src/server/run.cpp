#include "server/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "config/server_config.hpp"
#include "server/app.hpp"
#include "server/http.hpp"

namespace vantoria::server {

int run_server(const RunOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Blocked before any thread starts, so every thread inherits the mask and only the wait
  // below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<App> app;
  std::string host;
  int port = 0;
  try {
    ordered_json config = options.config_file ? config::load_config(*options.config_file) : config::load_config();
    auto& server = config["server"];
    if (options.host) server["host"] = *options.host;
    if (options.port) server["port"] = *options.port;
    if (options.threads) server["threads"] = *options.threads;
    host = server.value("host", "127.0.0.1");
    port = server.value("port", 8000);
    app = create_app(std::move(config));
    if (options.started_by) app->set_started_by(*options.started_by);
    if (options.config_file) app->set_config_file(*options.config_file);
    app->startup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: server start-up failed: %s\n", e.what());
    return 1;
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

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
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
