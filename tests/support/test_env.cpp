// Gives every test program the build's test settings (models folder, Python, source and build
// folders) unless the caller's environment already names them.

#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    static const char* const kPairs[][2] = {
#include "test_env.inc"
    };
    for (const auto& pair : kPairs) setenv(pair[0], pair[1], /*overwrite=*/0);
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
