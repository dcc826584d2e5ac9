#pragma once
// The result image files of a stored detection, in `images` under the results folder:
// <id>_full.jpg, <id>_thumb.jpg (within 480 x 480) and <id>_crop_<n>.jpg per plate box.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

// Writes the files of one detection and answers {full, thumbnail, crops} with the names saved
// (keys only for what was written). img: the decoded 8-bit BGR image; bboxes: [l, t, r, b] per
// plate. Nothing is written (an empty map) without a results folder or a detection id. A failure
// while writing logs "Image save error: ..." and answers what was saved so far; a failure to
// create the images folder is thrown.
ordered_json _save_detection_images(const cv::Mat& img, const ordered_json& bboxes,
                                    std::optional<std::int64_t> detection_id);

// Removes every image file of the detection (full, thumbnail, all crops) from the images folder;
// the history deletion routes call it. Missing files are fine; never throws.
void remove_detection_images(std::int64_t detection_id);

// The same for a batch of detections, in one pass over the images folder.
void remove_detection_images(const std::vector<std::int64_t>& detection_ids);

// The same, in a given images folder.
void remove_detection_images(const std::filesystem::path& img_dir, std::int64_t detection_id);

// The thumbnail's size for an image of width x height: within 480 x 480, aspect ratio kept,
// never enlarged, each side rounded to the integer that keeps the aspect closest.
cv::Size thumbnail_size(int width, int height);

}  // namespace vantoria::server
