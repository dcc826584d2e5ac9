// Gives every test program the build's test settings (models folder, Python, source and build
// folders) unless the caller's environment already names them.

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#include <chrono>
#include <thread>
#include <vector>

#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
// Libraries not built with ThreadSanitizer publish their lazily made statics (OpenCV's codec
// list, the HTTP library's method set and multipart patterns) through a guard check the tool
// cannot see, so the first two threads to use them report a race. Made here, before any test
// starts a thread, they are in an order the tool sees.
void warm_library_statics() {
  std::vector<std::uint8_t> bytes;
  const cv::Mat pixels(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* ext : {".jpg", ".png"}) {
    cv::imencode(ext, pixels, bytes);
    (void)cv::imdecode(bytes, cv::IMREAD_COLOR);
  }

  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.Post("/", [](const httplib::Request& req, httplib::Response&) { (void)req.get_file_value("f"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;  // no loopback here: no test of this program serves either
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  (void)client.Get("/?a=1", {{"Range", "bytes=0-0"}});
  (void)client.Post("/", httplib::MultipartFormDataItems{{"f", "x", "f.txt", "text/plain"}});
  server.stop();
  thread.join();
}
#endif

struct TestEnvironment {
  TestEnvironment() {
    static const char* const kPairs[][2] = {
#include "test_env.inc"
    };
    for (const auto& pair : kPairs) setenv(pair[0], pair[1], /*overwrite=*/0);
#if defined(__SANITIZE_THREAD__)
    warm_library_statics();
#endif
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
