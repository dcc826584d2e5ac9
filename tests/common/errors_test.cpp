/*
 * Checks that describe_exception turns an exception into the text Python would print for it, one
 * table row at a time.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"

using namespace vantoria;

TEST(Errors, DescribeUsesPythonNames) {
  struct Case {
    std::exception_ptr e;
    const char* text;
  };
  Case cases[] = {
      {std::make_exception_ptr(ValueError("Invalid image")), "ValueError: Invalid image"},
      {std::make_exception_ptr(KeyError("box")), "KeyError: 'box'"},
      {std::make_exception_ptr(KeyError("it's")), "KeyError: \"it's\""},
      {std::make_exception_ptr(NotFoundError("x")), "FileNotFoundError: x"},
      {std::make_exception_ptr(std::runtime_error("boom")), "RuntimeError: boom"},
  };
  for (auto& c : cases) {
    try {
      // Rethrowing lets one table hold unrelated types and hands describe_exception only a
      // std::exception reference to tell them apart.
      std::rethrow_exception(c.e);
    } catch (const std::exception& e) {
      EXPECT_EQ(describe_exception(e), c.text);
    }
  }
}
