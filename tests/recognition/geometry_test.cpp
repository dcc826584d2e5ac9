/*
 * Pins non-maximum suppression and box overlap: nms returns indices into its input, best score
 * first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "recognition/geometry.hpp"

using namespace vantoria;

TEST(Geometry, NmsKeepsBestAndOrdersByScore) {
  using recognition::Box;
  // Each pair shares 81 of 100 units, an IoU of 0.81 above the 0.5 limit, so one box per pair
  // survives.
  std::vector<Box> boxes{{0, 0, 10, 10}, {1, 1, 10, 10}, {20, 20, 30, 30}, {21, 21, 30, 30}};
  std::vector<float> scores{0.7f, 0.9f, 0.8f, 0.8f};
  auto keep = recognition::nms(boxes, scores, 0.5);
  EXPECT_EQ(keep, (std::vector<std::int64_t>{1, 2}));  // tie 2/3: earlier index wins
  EXPECT_DOUBLE_EQ(recognition::compute_iou(boxes[0], boxes[0]), 1.0);
  EXPECT_DOUBLE_EQ(recognition::compute_iou({0, 0, 1, 1}, {2, 2, 3, 3}), 0.0);
  // Two zero-area boxes have an empty union; the result must be 0.0, not the NaN of 0/0.
  EXPECT_DOUBLE_EQ(recognition::compute_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);
}
