/*
 * Runs a list of inputs through b64decode and through Python's own decoder, then compares the
 * decoded bytes or the error text. All inputs go to Python in one call and the answers are paired
 * by index, so the sizes must match before the loop starts.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "python_oracle.hpp"

using namespace vantoria;

// Every case against base64.b64decode itself: skipped characters, padding that ends the data,
// and each of the three failures.
TEST(Base64, DecodesAsPythonDoes) {
  // clang-format off
  const std::vector<std::string> inputs = {
      "", "aGVsbG8=", "aGVsbG8", "aGVs\nbG8=\n", "aG Vs*bG8=", "aGVsbG8=trailing", "aGVsbA==", "aGVsbA=",
      "aGVsbA", "aGVsb", "a", "====", "ab=c", "ab==cd==", "/+8=", "-_8=", "data:image/png;base64,iVBORw0KGgo=",
      "YQ=\n=", "YWJj\xc3\xa9"};
  // clang-format on
  nlohmann::json cases = nlohmann::json::array();
  // Byte values, not text, so Python gets exactly these bytes; latin-1 then makes one character of
  // each.
  for (auto& s : inputs) cases.push_back(std::vector<unsigned char>(s.begin(), s.end()));
  const auto expected = oracle::python_oracle(
      "import base64\n"
      "out = []\n"
      "for c in cases:\n"
      "    try:\n"
      "        out.append({'ok': list(base64.b64decode(bytes(c).decode('latin-1')))})\n"
      "    except Exception as e:\n"
      "        out.append({'error': str(e)})\n",
      cases);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    try {
      const std::string got = base64::b64decode(inputs[i]);
      ASSERT_TRUE(expected[i].contains("ok")) << expected[i].dump();
      EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()),
                expected[i]["ok"].get<std::vector<unsigned char>>());
    } catch (const ValueError& e) {
      // Reached when the C++ side refused the input; the test fails here if Python decoded it.
      ASSERT_TRUE(expected[i].contains("error")) << e.what();
      EXPECT_EQ(std::string(e.what()), expected[i]["error"].get<std::string>());
    }
  }
}
