#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "recognition/geometry.hpp"

using namespace vantoria;

TEST(Errors, DescribeUsesPythonNames) {
  struct Case { std::exception_ptr e; const char* text; };
  Case cases[] = {
      {std::make_exception_ptr(ValueError("Invalid image")), "ValueError: Invalid image"},
      {std::make_exception_ptr(KeyError("box")), "KeyError: 'box'"},
      {std::make_exception_ptr(KeyError("it's")), "KeyError: \"it's\""},
      {std::make_exception_ptr(NotFoundError("x")), "FileNotFoundError: x"},
      {std::make_exception_ptr(std::runtime_error("boom")), "RuntimeError: boom"},
  };
  for (auto& c : cases) {
    try {
      std::rethrow_exception(c.e);
    } catch (const std::exception& e) {
      EXPECT_EQ(describe_exception(e), c.text);
    }
  }
}

TEST(Geometry, NmsKeepsBestAndOrdersByScore) {
  using recognition::Box;
  std::vector<Box> boxes{{0, 0, 10, 10}, {1, 1, 10, 10}, {20, 20, 30, 30}, {21, 21, 30, 30}};
  std::vector<float> scores{0.7f, 0.9f, 0.8f, 0.8f};
  auto keep = recognition::nms(boxes, scores, 0.5);
  EXPECT_EQ(keep, (std::vector<std::int64_t>{1, 2}));  // tie 2/3: earlier index wins
  EXPECT_DOUBLE_EQ(recognition::compute_iou(boxes[0], boxes[0]), 1.0);
  EXPECT_DOUBLE_EQ(recognition::compute_iou({0, 0, 1, 1}, {2, 2, 3, 3}), 0.0);
  EXPECT_DOUBLE_EQ(recognition::compute_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);
}
