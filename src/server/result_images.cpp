/*
 * Turns the picture of one detection into JPEG files and looks after those files until the
 * detection is deleted. A DetectionImages object first writes everything under a pending stem: a
 * SideTask encodes the full image and the thumbnail while the caller cuts the crops. The two sides
 * fill separate lists, files_ and crops_, which finish() joins only after waiting for the task.
 * Once the database id is known, place() renames the files to it, and withdraw() undoes that. The
 * free functions go the other way, reading ids back out of file names to delete what belongs to
 * removed detections.
 */
#include "server/result_images.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "records/database.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

constexpr int kThumbBox = 480;
constexpr int kFullQuality = 80;
constexpr int kCropQuality = 85;

// Distinguishes the temporary names of detections written at the same time.
std::atomic<std::uint64_t> g_pending{0};

// Fractions are cut toward zero, so 12.9 gives 12 and -0.5 gives 0.
int truncated(const ordered_json& value) {
  if (value.is_number_integer()) return static_cast<int>(value.get<std::int64_t>());
  if (value.is_number()) {
    const double v = value.get<double>();
    // Checked before the cast, because converting a double that does not fit an int is undefined
    // behaviour; NaN and infinity are refused here too.
    if (!std::isfinite(v) || std::fabs(v) > 1e9) throw ValueError("box value out of range");
    return static_cast<int>(std::trunc(v));
  }
  throw TypeError("box values must be numbers");
}

// The crop number of "<id>_crop_<n>.jpg", or -1 for any other name.
long crop_index(const std::string& name, const std::string& prefix) {
  // The callers pass a prefix ending in "_crop_", which cannot overlap ".jpg", so the length
  // computed below cannot wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(".jpg")) return -1;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // Nine digits at most keep the number within a 32-bit long, so std::stol cannot throw.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return -1;
  return std::stol(digits);
}

// Crop files of an earlier detection with this id (a new database restarts ids) beyond the
// first crops of the new one. Crops are numbered without gaps, so the first missing one ends them.
void remove_crops_from(const fs::path& img_dir, std::int64_t id, long first) {
  const std::string prefix = std::to_string(id) + "_crop_";
  for (long n = first;; ++n) {
    if (::unlink((img_dir / (prefix + std::to_string(n) + ".jpg")).c_str()) != 0) break;
  }
}

// The detection id in a result image's name ("<id>_full.jpg", "<id>_thumb.jpg", "<id>_crop_<n>.jpg").
std::optional<std::int64_t> image_id(const std::string& name) {
  const auto underscore = name.find('_');
  // The underscore's position is also the digit count: 18 digits always fit an int64, so
  // std::stoll below cannot overflow.
  if (underscore == 0 || underscore == std::string::npos || underscore > 18) return std::nullopt;
  const std::string stem = name.substr(0, underscore);
  // A pending stem fails here because it is not made of digits only.
  if (!std::all_of(stem.begin(), stem.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  const std::int64_t id = std::stoll(stem);
  // Refuses leading zeros: "007_full.jpg" reads as 7, but the files of detection 7 are written as
  // "7_...".
  if (std::to_string(id) != stem) return std::nullopt;
  const std::string rest = name.substr(underscore);
  if (rest == "_full.jpg" || rest == "_thumb.jpg" || crop_index(name, stem + "_crop_") >= 0) return id;
  return std::nullopt;
}

}  // namespace

cv::Size thumbnail_size(int width, int height) {
  const int x = kThumbBox;
  const int y = kThumbBox;
  // An image of 300 x 200 comes back as it is, which lets the constructor skip the resize.
  if (x >= width && y >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // The floor or the ceiling, whichever keeps the aspect closer (the floor on a tie), at least 1.
  auto round_aspect = [](double number, auto key) {
    const double lo = std::floor(number);
    const double hi = std::ceil(number);
    return std::max(static_cast<int>(key(hi) < key(lo) ? hi : lo), 1);
  };
  // The box's own aspect is 1, so square and upright images take the full height and have their
  // width computed; wider ones go the other way below.
  if (static_cast<double>(x) / y >= aspect) {
    return {round_aspect(y * aspect, [&](double n) { return std::fabs(aspect - n / y); }), y};
  }
  // For 800 x 601 the exact height is about 360.6; 361 misses the aspect by 0.0015 and 360 by
  // 0.0022, so the result is 480 x 361. The zero case avoids a division by zero for very wide
  // images: 10000 x 10 gives 0.48, whose floor 0 is chosen and then raised to 1.
  return {x, round_aspect(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); })};
}

void check_storable(const cv::Mat& img) {
  if (img.cols > kMaxJpegSide || img.rows > kMaxJpegSide) {
    throw ValueError("Image is " + std::to_string(img.cols) + " x " + std::to_string(img.rows) +
                     " pixels: a side longer than " + std::to_string(kMaxJpegSide) +
                     " pixels cannot be stored as JPEG");
  }
}

// Copying a cv::Mat copies only its header, so img_ shares the caller's pixels and the task may
// read them after the constructor has returned.
DetectionImages::DetectionImages(const fs::path& results_dir, const cv::Mat& img)
    : img_dir_(results_dir / "images"), stem_("pending-" + std::to_string(g_pending.fetch_add(1))), img_(img) {
  fs::create_directory(img_dir_);  // the results folder itself must exist: its absence is thrown
  // The task holds a bare this and fills files_, so the object must outlive it. The full image has
  // to be pushed before the thumbnail, as place() finds them by index.
  whole_ = std::make_shared<SideTask>([this] {
    files_.push_back(write("_full.jpg", img_, kFullQuality));
    const cv::Size ts = thumbnail_size(img_.cols, img_.rows);
    files_.push_back(write("_thumb.jpg",
                           ts == img_.size() ? img_ : image::resize(img_, ts.width, ts.height, image::Filter::Lanczos),
                           kFullQuality));
  });
  if (WorkerPool* pool = WorkerPool::current()) {
    pool->beside(whole_);
  } else {
    whole_->wait();
  }
}

// Once the delegated constructor has returned, the object counts as constructed: if add_crops() or
// finish() throws, the destructor still runs and stops the task.
DetectionImages::DetectionImages(const fs::path& results_dir, const cv::Mat& img, const ordered_json& bboxes)
    : DetectionImages(results_dir, img) {
  add_crops(bboxes);
  finish();
}

DetectionImages::File DetectionImages::write(std::string suffix, const cv::Mat& bgr, int quality) const {
  // Encoding comes first, so an image the encoder refuses leaves no temporary file behind.
  const std::vector<std::uint8_t> bytes = image::encode_jpeg(bgr, quality);
  auto temp = std::make_unique<files::TempFile>(img_dir_ / (stem_ + suffix), files::part_suffix(), false);
  temp->write(bytes.data(), bytes.size());
  temp->close();
  return {std::move(temp), std::move(suffix)};
}

void DetectionImages::add_crops(const ordered_json& bboxes) {
  // Anything but an array, null included, counts as no boxes.
  const std::size_t count = bboxes.is_array() ? bboxes.size() : 0;
  const int w = img_.cols;
  const int h = img_.rows;
  for (std::size_t i = 0; i < count; ++i) {
    const ordered_json& box = bboxes[i];
    if (!box.is_array() || box.size() != 4) throw ValueError("a box must hold exactly 4 values");
    const int l = truncated(box[0]);
    const int t = truncated(box[1]);
    const int r = truncated(box[2]);
    const int b = truncated(box[3]);
    // The margin is a tenth of the longer side, cut to whole pixels. Box [100, 200, 225, 240] is
    // 125 wide, so pad is 12 and the crop spans 88 to 237 and 188 to 252, clipped to the image.
    const int pad = static_cast<int>(std::max(r - l, b - t) * 0.1);
    const int cl = std::max(0, l - pad);
    const int ct = std::max(0, t - pad);
    const int cr = std::min(w, r + pad);
    const int cb = std::min(h, b + pad);
    // Catches inverted boxes and those beyond the image: in a 640 wide image, [700, 10, 800, 40]
    // gives cl 690 and cr 640.
    if (cr <= cl || cb <= ct) throw ValueError("tile cannot extend outside image");
    // Crops wait in crops_ because the task may still be appending to files_. The cut is a view of
    // img_, not a copy of its pixels.
    crops_.push_back(
        write("_crop_" + std::to_string(i) + ".jpg", img_(cv::Rect(cl, ct, cr - cl, cb - ct)), kCropQuality));
  }
}

void DetectionImages::finish() {
  // Must come before files_ is touched: the wait ends the task's use of it and puts the full image
  // and thumbnail ahead of the crops. A second call finds crops_ empty and adds nothing.
  whole_->wait();
  for (auto& crop : crops_) files_.push_back(std::move(crop));
  crops_.clear();
}

// The side thread may still be writing: it must be done before the files go. Work not yet started
// is dropped, as nothing will place its files.
DetectionImages::~DetectionImages() { whole_->cancel(); }

ordered_json DetectionImages::place(std::int64_t detection_id) {
  finish();
  const std::string id = std::to_string(detection_id);
  try {
    for (auto& file : files_) {
      const fs::path target = img_dir_ / (id + file.suffix);
      file.temp->retarget(target);
      file.temp->commit();
      // Noted only after the commit, so withdraw() removes just the files that got their final
      // name.
      placed_.push_back(target);
    }
    // All files but the first two are crops: with three crops, files_ holds 5 and the removal
    // starts at _crop_3.
    remove_crops_from(img_dir_, detection_id, static_cast<long>(files_.size()) - 2);
  } catch (...) {
    withdraw();
    throw;
  }
  ordered_json paths = ordered_json::object();
  paths["full"] = id + files_[0].suffix;
  paths["thumbnail"] = id + files_[1].suffix;
  ordered_json crops = ordered_json::array();
  for (std::size_t i = 2; i < files_.size(); ++i) crops.push_back(id + files_[i].suffix);
  paths["crops"] = std::move(crops);
  return paths;
}

void DetectionImages::withdraw() noexcept {
  for (const auto& path : placed_) ::unlink(path.c_str());
  // Emptying the list makes a second call do nothing.
  placed_.clear();
}

void remove_detection_images(const fs::path& img_dir, std::int64_t detection_id) {
  const std::string id = std::to_string(detection_id);
  std::error_code ec;
  fs::remove(img_dir / (id + "_full.jpg"), ec);
  fs::remove(img_dir / (id + "_thumb.jpg"), ec);
  // Every crop, gaps included: a folder scan, as deletes are rare.
  const std::string prefix = id + "_crop_";
  // Paths are gathered first and deleted after the walk, so the folder does not change while it is
  // being read.
  std::vector<fs::path> crops;
  for (fs::directory_iterator it(img_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (crop_index(it->path().filename().string(), prefix) >= 0) crops.push_back(it->path());
  }
  for (const auto& p : crops) fs::remove(p, ec);
}

void remove_detection_images(const std::shared_ptr<const fs::path>& results_dir, std::int64_t detection_id) {
  if (results_dir == nullptr || results_dir->empty()) return;
  remove_detection_images(*results_dir / "images", detection_id);
}

// Files are grouped by id first so that the database is asked once for the whole list. A name that
// image_id() does not recognise is left alone.
std::size_t remove_orphaned_images(const fs::path& img_dir, const records::ANPRDatabase& db) {
  std::map<std::int64_t, std::vector<fs::path>> by_id;
  std::error_code ec;
  for (fs::directory_iterator it(img_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto id = image_id(name)) by_id[*id].push_back(it->path());
  }
  std::vector<std::int64_t> ids;
  ids.reserve(by_id.size());
  for (const auto& [id, paths] : by_id) ids.push_back(id);
  std::size_t removed = 0;
  for (const std::int64_t id : db.vanished_detections(ids)) {
    // With an error code, fs::remove answers false for a failure or a file already gone, so only
    // real removals are counted.
    for (const auto& p : by_id[id]) removed += fs::remove(p, ec) ? 1 : 0;
  }
  return removed;
}

void remove_detection_images(const std::shared_ptr<const fs::path>& results_dir,
                             const std::vector<std::int64_t>& detection_ids) {
  if (detection_ids.size() == 1) return remove_detection_images(results_dir, detection_ids.front());
  if (results_dir == nullptr || results_dir->empty() || detection_ids.empty()) return;
  const std::unordered_set<std::int64_t> wanted(detection_ids.begin(), detection_ids.end());
  // One pass over the folder for the whole batch, not one per id.
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(*results_dir / "images", ec), end; !ec && it != end; it.increment(ec)) {
    const auto id = image_id(it->path().filename().string());
    if (id && wanted.contains(*id)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace vantoria::server
