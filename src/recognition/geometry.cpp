/*
 * Scores the overlap of corner-form boxes and uses it for greedy suppression, which keeps the
 * best-scoring box of each overlapping group.
 */
#include "recognition/geometry.hpp"

#include <algorithm>
#include <numeric>

#include "common/errors.hpp"

namespace vantoria::recognition {

double compute_iou(const Box& a, const Box& b) {
  double ix1 = std::max(a[0], b[0]), iy1 = std::max(a[1], b[1]);
  double ix2 = std::min(a[2], b[2]), iy2 = std::min(a[3], b[3]);
  // Clamping each side at zero stops two negative extents of disjoint boxes from multiplying into
  // a positive area.
  double inter = std::max(0.0, ix2 - ix1) * std::max(0.0, iy2 - iy1);
  double area_a = std::max(0.0, double(a[2]) - a[0]) * std::max(0.0, double(a[3]) - a[1]);
  double area_b = std::max(0.0, double(b[2]) - b[0]) * std::max(0.0, double(b[3]) - b[1]);
  double uni = area_a + area_b - inter;
  // Boxes 0,0,10,10 and 5,0,15,10 give 50 / 150, about 0.33; two zero-area boxes give 0 instead of
  // dividing by zero.
  return uni > 0.0 ? inter / uni : 0.0;
}

std::vector<std::int64_t> nms(std::span<const Box> boxes, std::span<const float> scores, double iou_threshold) {
  if (boxes.size() != scores.size()) throw ValueError("boxes and scores must have the same length");
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so equal scores keep their input order and the earlier box wins.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return scores[i] > scores[j]; });
  std::vector<std::int64_t> keep;
  for (std::size_t i : order) {
    // Compares with kept boxes only: a suppressed box suppresses nothing itself.
    bool suppressed = std::any_of(keep.begin(), keep.end(), [&](std::int64_t k) {
      return compute_iou(boxes[i], boxes[static_cast<std::size_t>(k)]) > iou_threshold;
    });
    if (!suppressed) keep.push_back(static_cast<std::int64_t>(i));
  }
  return keep;
}

}  // namespace vantoria::recognition
