#include "server/result_images.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "server/state.hpp"

namespace vantoria::server {

namespace fs = std::filesystem;

namespace {

constexpr int kThumbBox = 480;
constexpr int kFullQuality = 80;
constexpr int kCropQuality = 85;

// Written under a temporary name and renamed, so a reader never sees half a file.
void write_jpeg(const fs::path& target, const cv::Mat& bgr, int quality) {
  const std::vector<std::uint8_t> bytes = image::encode_jpeg(bgr, quality);
  files::TempFile temp(target, files::part_suffix());
  temp.open();
  temp.write(bytes.data(), bytes.size());
  temp.commit();
}

int truncated(const ordered_json& value) {
  if (value.is_number_integer()) return static_cast<int>(value.get<std::int64_t>());
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 1e9) throw ValueError("box value out of range");
    return static_cast<int>(std::trunc(v));
  }
  throw TypeError("box values must be numbers");
}

// The crop number of "<id>_crop_<n>.jpg", or -1 for any other name.
long crop_index(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".jpg")) return -1;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return -1;
  return std::stol(digits);
}

// Crop files of this id from an earlier detection of the same id (a new database restarts ids)
// that the new detection will not replace.
void remove_crops_from(const fs::path& img_dir, std::int64_t id, long first) {
  const std::string prefix = std::to_string(id) + "_crop_";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(img_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (crop_index(it->path().filename().string(), prefix) >= first) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

}  // namespace

cv::Size thumbnail_size(int width, int height) {
  const int x = kThumbBox;
  const int y = kThumbBox;
  if (x >= width && y >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // The floor or the ceiling, whichever keeps the aspect closer (the floor on a tie), at least 1.
  auto round_aspect = [](double number, auto key) {
    const double lo = std::floor(number);
    const double hi = std::ceil(number);
    return std::max(static_cast<int>(key(hi) < key(lo) ? hi : lo), 1);
  };
  if (static_cast<double>(x) / y >= aspect) {
    return {round_aspect(y * aspect, [&](double n) { return std::fabs(aspect - n / y); }), y};
  }
  return {x, round_aspect(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); })};
}

ordered_json _save_detection_images(const cv::Mat& img, const ordered_json& bboxes,
                                    std::optional<std::int64_t> detection_id) {
  const auto results_dir = state.results_dir.load();
  if (results_dir == nullptr || results_dir->empty() || !detection_id || *detection_id == 0) {
    return ordered_json::object();
  }
  const fs::path img_dir = *results_dir / "images";
  fs::create_directory(img_dir);  // the results folder itself must exist: its absence is thrown

  const std::string id = std::to_string(*detection_id);
  ordered_json paths = ordered_json::object();
  try {
    const std::string full_name = id + "_full.jpg";
    write_jpeg(img_dir / full_name, img, kFullQuality);
    paths["full"] = full_name;

    const cv::Size ts = thumbnail_size(img.cols, img.rows);
    const cv::Mat thumb = ts == img.size() ? img : image::resize(img, ts.width, ts.height, image::Filter::Lanczos);
    const std::string thumb_name = id + "_thumb.jpg";
    write_jpeg(img_dir / thumb_name, thumb, kFullQuality);
    paths["thumbnail"] = thumb_name;

    const std::size_t count = bboxes.is_array() ? bboxes.size() : 0;
    remove_crops_from(img_dir, *detection_id, static_cast<long>(count));
    ordered_json crop_names = ordered_json::array();
    const int w = img.cols;
    const int h = img.rows;
    for (std::size_t i = 0; i < count; ++i) {
      const ordered_json& box = bboxes[i];
      if (!box.is_array() || box.size() != 4) throw ValueError("a box must hold exactly 4 values");
      const int l = truncated(box[0]);
      const int t = truncated(box[1]);
      const int r = truncated(box[2]);
      const int b = truncated(box[3]);
      const int pad = static_cast<int>(std::max(r - l, b - t) * 0.1);
      const int cl = std::max(0, l - pad);
      const int ct = std::max(0, t - pad);
      const int cr = std::min(w, r + pad);
      const int cb = std::min(h, b + pad);
      if (cr <= cl || cb <= ct) throw ValueError("tile cannot extend outside image");
      const std::string crop_name = id + "_crop_" + std::to_string(i) + ".jpg";
      write_jpeg(img_dir / crop_name, img(cv::Rect(cl, ct, cr - cl, cb - ct)), kCropQuality);
      crop_names.push_back(crop_name);
    }
    paths["crops"] = std::move(crop_names);
  } catch (const std::exception& e) {
    add_log(std::string("Image save error: ") + e.what(), "warning");
  }
  return paths;
}

void remove_detection_images(const fs::path& img_dir, std::int64_t detection_id) {
  const std::string id = std::to_string(detection_id);
  std::error_code ec;
  fs::remove(img_dir / (id + "_full.jpg"), ec);
  fs::remove(img_dir / (id + "_thumb.jpg"), ec);
  remove_crops_from(img_dir, detection_id, 0);
}

void remove_detection_images(std::int64_t detection_id) {
  const auto results_dir = state.results_dir.load();
  if (results_dir == nullptr || results_dir->empty()) return;
  remove_detection_images(*results_dir / "images", detection_id);
}

void remove_detection_images(const std::vector<std::int64_t>& detection_ids) {
  if (detection_ids.size() == 1) return remove_detection_images(detection_ids.front());
  const auto results_dir = state.results_dir.load();
  if (results_dir == nullptr || results_dir->empty() || detection_ids.empty()) return;
  const std::unordered_set<std::int64_t> wanted(detection_ids.begin(), detection_ids.end());
  // One pass over the folder for the whole batch, not one per id.
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(*results_dir / "images", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto underscore = name.find('_');
    if (underscore == 0 || underscore == std::string::npos || underscore > 18) continue;
    const std::string stem = name.substr(0, underscore);
    if (!std::all_of(stem.begin(), stem.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    const std::int64_t id = std::stoll(stem);
    if (std::to_string(id) != stem || !wanted.contains(id)) continue;
    const std::string rest = name.substr(underscore);
    if (rest == "_full.jpg" || rest == "_thumb.jpg" || crop_index(name, stem + "_crop_") >= 0)
      doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace vantoria::server
