#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vantoria::recognition {

using Box = std::array<float, 4>;  // x1, y1, x2, y2

// Intersection over union of two boxes; 0 when the union is empty.
double compute_iou(const Box& a, const Box& b);

// Greedy suppression: visits boxes by descending score (ties keep input order) and keeps a box
// unless it overlaps an already kept one by more than iou_threshold. Returns kept indices in
// visiting order, each within 0..N-1.
std::vector<std::int64_t> nms(std::span<const Box> boxes, std::span<const float> scores, double iou_threshold);

}  // namespace vantoria::recognition
