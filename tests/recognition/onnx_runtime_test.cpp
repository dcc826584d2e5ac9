/*
 * Drives the ONNX Runtime wrapper with small models read from the folder in VT_TEST_MODELS. A
 * session is built from model bytes, reports its names, shapes and providers, and turns a shape
 * plus values into an output tensor. Rejected models and inputs must surface as the program's own
 * error types. The last two tests run in child processes, because loading the library affects the
 * whole process and must happen there for the first time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "recognition/onnx_runtime.hpp"

using namespace vantoria;
namespace ort = vantoria::recognition::ort;

namespace {

// Throws when the folder is not set or the file cannot be opened, so a lost model is not passed on
// as an empty one, which is itself a test input below.
std::vector<std::uint8_t> model_bytes(const std::string& name) {
  const char* dir = std::getenv("VT_TEST_MODELS");
  if (dir == nullptr) throw std::runtime_error("VT_TEST_MODELS is not set");
  std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test model " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(OnnxRuntime, ListsTheCpuProviderAndItsVersion) {
  auto providers = ort::available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  // rfind with position 0 is a prefix test, so 1.x versions pass.
  EXPECT_EQ(ort::version().rfind("1.", 0), 0u) << ort::version();
}

TEST(OnnxRuntime, RunsAModelWithItsShapesAndNames) {
  ort::Session session(model_bytes("ort_affine.onnx"));
  EXPECT_EQ(session.input_name(), "x");
  EXPECT_EQ(session.output_name(), "y");
  // -1 marks the row count as free, which is why the same model accepts two rows here and one row
  // in other tests.
  EXPECT_EQ(session.input_shape(), (std::vector<std::int64_t>{-1, 3}));
  EXPECT_EQ(session.providers(), std::vector<std::string>{"CPUExecutionProvider"});

  // The model computes 2x + 1 for each element: 0 gives 1, 0.5 gives 2 and 10 gives 21. These
  // values are exact in float, so the comparison needs no tolerance.
  ort::Tensor out = session.run({{2, 3}, {0.f, 1.f, 2.f, -1.f, 0.5f, 10.f}});
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(out.data, (std::vector<float>{1.f, 3.f, 5.f, -1.f, 2.f, 21.f}));
}

TEST(OnnxRuntime, DetectorStandInGivesItsRows) {
  ort::Session session(model_bytes("det_const_example_320.onnx"));
  std::vector<float> image(3 * 320 * 320, 0.5f);
  ort::Tensor out = session.run(std::vector<std::int64_t>{1, 3, 320, 320}, image);
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{1, 1, 5}));
  EXPECT_EQ(out.data, (std::vector<float>{0.5f, 0.5f, 0.1f, 0.05f, 0.9f}));
}

TEST(OnnxRuntime, ProvidersThatCannotStartAreSkipped) {
  // Whatever this machine lists, unavailable accelerators fall back to the CPU provider, which
  // always closes the list; a name the runtime does not know is skipped the same way.
  ort::SessionOptions options;
  options.providers = {"TensorrtExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider",
                       "NoSuchExecutionProvider", "CPUExecutionProvider"};
  options.intra_op_threads = 1;
  options.allow_spinning = false;
  // Under VANTORIA_VERBOSE each fallback is said on the console.
  std::string said;
  ::setenv("VANTORIA_VERBOSE", "1", 1);
  // The writer holds a reference to the local string, so it is replaced as soon as the session
  // exists; the fallback messages are produced while the constructor runs.
  console::set_writer([&](std::string_view s) { said.append(s); });
  ort::Session session(model_bytes("ort_affine.onnx"), options);
  console::set_writer({});
  ::unsetenv("VANTORIA_VERBOSE");
  EXPECT_EQ(session.providers().back(), "CPUExecutionProvider");
  for (const auto& [name, why] : session.skipped_providers()) {
    EXPECT_FALSE(why.empty()) << name;
    EXPECT_NE(said.find("[ONNX] " + name + " not used ("), std::string::npos) << said;
  }
  // Five names were requested and each must be either in use or listed as skipped, so a provider
  // cannot vanish without a reason.
  EXPECT_EQ(session.providers().size() + session.skipped_providers().size(), 5u);
  ort::Tensor out = session.run({{1, 3}, {1.f, 2.f, 3.f}});
  EXPECT_EQ(out.data, (std::vector<float>{3.f, 5.f, 7.f}));
}

TEST(OnnxRuntime, BadModelsAndInputsRaiseWithTheRuntimeMessage) {
  for (const char* name : {"broken_empty.onnx", "broken_garbage.onnx"}) {
    try {
      // One model is empty and the other holds garbage; both must fail in the constructor, with a
      // message long enough to say something.
      ort::Session session(model_bytes(name));
      ADD_FAILURE() << name << " loaded";
    } catch (const RuntimeError& e) {
      EXPECT_GT(std::string(e.what()).size(), 10u) << name;
    }
  }
  ort::Session session(model_bytes("ort_affine.onnx"));
  // Wrong rank: the runtime refuses and says why.
  try {
    // The values are fine, but the shape has one dimension where the model expects two. The
    // message has to mention the input, x.
    session.run({{3}, {1.f, 2.f, 3.f}});
    ADD_FAILURE() << "wrong rank accepted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("x"), std::string::npos) << e.what();
  }
  // A 2 by 3 shape needs six values and gets three. The error is a ValueError, unlike the
  // RuntimeError for a shape the runtime itself refuses.
  EXPECT_THROW(session.run({{2, 3}, {1.f, 2.f, 3.f}}), ValueError);  // data shorter than the shape
  ort::Session ints(model_bytes("ort_int_output.onnx"));
  // This model loads; it is the run that has to fail.
  EXPECT_THROW(ints.run({{1, 3}, {1.f, 2.f, 3.f}}), RuntimeError);
}

TEST(OnnxRuntime, OneSessionServesManyThreads) {
  // The session is const and shared without a lock, so run must be safe to call from several
  // threads at once.
  const ort::Session session(model_bytes("ort_affine.onnx"));
  constexpr int kThreads = 16, kRuns = 50;
  // Each thread counts in its own element, so no lock is needed, and the totals are read after the
  // joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while threads start; the
    // captured references stay valid until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Inputs differ per thread and run, since i stays below 1000, so an answer meant for
        // another call shows up as wrong. The largest result, 2 * 15049 + 5 = 30103, is exact in
        // float.
        float v = static_cast<float>(t * 1000 + i);
        ort::Tensor out = session.run({{1, 3}, {v, v + 1, v + 2}});
        if (out.data != std::vector<float>{2 * v + 1, 2 * v + 3, 2 * v + 5}) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(OnnxRuntimeDeathTest, MissingLibraryIsAClearError) {
  // A fresh process: the library must not be loaded yet when the path is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the outcome out of the child: 7 for the expected message, 1 for another
  // message, 2 if loading did not throw. The path must be set before ensure_loaded.
  EXPECT_EXIT(
      {
        ort::set_library_path("/nonexistent/libonnxruntime.so.1");
        try {
          ort::ensure_loaded();
        } catch (const RuntimeError& e) {
          std::string m = e.what();
          std::exit(m.find("ONNX Runtime library could not be loaded") == 0 &&
                            m.find("/nonexistent") != std::string::npos
                        ? 7
                        : 1);
        }
        std::exit(2);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(OnnxRuntimeDeathTest, EnvironmentStartsNoBackgroundThread) {
  // A thread the runtime starts with its environment outlives main and, torn down among the exit
  // handlers, read freed memory (the published build's telemetry uploader did).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /proc/self/task holds one entry per thread of the process.
  const auto threads = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
  };
  // An unchanged thread count exits with 10 and one extra thread with 11. The offset keeps success
  // apart from an ordinary exit with 0.
  EXPECT_EXIT(
      {
        const int before = threads();
        ort::ensure_loaded();
        std::exit(10 + threads() - before);
      },
      ::testing::ExitedWithCode(10), "");
}
