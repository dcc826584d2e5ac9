#pragma once
// The result image files of a stored detection, in `images` under the results folder:
// <id>_full.jpg, <id>_thumb.jpg (within 480 x 480) and <id>_crop_<n>.jpg per plate box.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/files.hpp"
#include "server/worker_pool.hpp"

namespace vantoria::records {
class ANPRDatabase;
}  // namespace vantoria::records

namespace vantoria::server {

using ordered_json = nlohmann::ordered_json;

// The longest side the JPEG encoder can write.
inline constexpr int kMaxJpegSide = 65500;

// Throws ValueError naming the size when the image is wider or taller than a JPEG may be.
void check_storable(const cv::Mat& img);

// The files of one detection before its id is known: the full image, its thumbnail and a crop
// per plate box, encoded and written whole under temporary names in the images folder. place()
// gives them their final names; a file that was not placed is removed when the object goes.
// The files are not flushed to the disk one by one: a crash of the process leaves each file
// whole or absent, and only a power cut can cost the newest.
class DetectionImages {
 public:
  // img: the decoded 8-bit BGR image, left unchanged while this object lives. Creates the images
  // folder in results_dir (whose absence is thrown) and starts the full image and the thumbnail,
  // which need no boxes: on a side thread of the worker pool when called on one of its workers,
  // else here.
  DetectionImages(const std::filesystem::path& results_dir, const cv::Mat& img);
  // The same, then add_crops(bboxes) and finish().
  DetectionImages(const std::filesystem::path& results_dir, const cv::Mat& img, const ordered_json& bboxes);
  ~DetectionImages();
  DetectionImages(const DetectionImages&) = delete;
  DetectionImages& operator=(const DetectionImages&) = delete;

  // bboxes: [l, t, r, b] per plate. Throws ValueError for a box that cannot be cut or an image
  // the encoder refuses, OSError when a file cannot be written (a full disk).
  void add_crops(const ordered_json& bboxes);
  // Waits for the full image and the thumbnail; throws as add_crops does.
  void finish();

  // Finishes, then renames the files to <id>_full.jpg, <id>_thumb.jpg and <id>_crop_<n>.jpg,
  // removes crops of an earlier detection with the same id beyond these, and answers {full,
  // thumbnail, crops} with the names. On failure nothing is left under the final names and
  // OSError is thrown.
  ordered_json place(std::int64_t detection_id);
  // Removes the placed files again (the detection was not stored after all).
  void withdraw() noexcept;

 private:
  struct File {
    std::unique_ptr<files::TempFile> temp;
    std::string suffix;  // "_full.jpg", "_thumb.jpg" or "_crop_<n>.jpg"
  };
  File write(std::string suffix, const cv::Mat& bgr, int quality) const;

  std::filesystem::path img_dir_;
  std::string stem_;
  cv::Mat img_;
  std::vector<File> files_;  // full image and thumbnail once finished, then the crops
  std::vector<File> crops_;
  std::vector<std::filesystem::path> placed_;
  std::shared_ptr<SideTask> whole_;  // writes files_[0] and files_[1]
};

// Removes every image file of the detection (full, thumbnail, all crops) from the images folder
// under the results folder (none without one); the history deletion routes call it. Missing
// files are fine; never throws.
void remove_detection_images(const std::shared_ptr<const std::filesystem::path>& results_dir,
                             std::int64_t detection_id);

// The same for a batch of detections, in one pass over the images folder.
void remove_detection_images(const std::shared_ptr<const std::filesystem::path>& results_dir,
                             const std::vector<std::int64_t>& detection_ids);

// The same, in a given images folder.
void remove_detection_images(const std::filesystem::path& img_dir, std::int64_t detection_id);

// Removes from the images folder the files of detections that the database handed out and no
// longer holds (a delete or a recognition stopped between its row and its files); answers how many.
std::size_t remove_orphaned_images(const std::filesystem::path& img_dir, const records::ANPRDatabase& db);

// The thumbnail's size for an image of width x height: within 480 x 480, aspect ratio kept,
// never enlarged, each side rounded to the integer that keeps the aspect closest.
cv::Size thumbnail_size(int width, int height);

}  // namespace vantoria::server
