/*
 * Finds the licence plates in the images named on the command line, prints them, and on request
 * saves marked copies and a JSON file. The inputs are first expanded to a flat list of image
 * paths; each path then goes through the recogniser, the confidence filter, the printed line and,
 * if an output is set, the drawing and saving. Plates kept from all images gather in one list for
 * the JSON file, and the set of paths written in this run keeps copies from landing on each other.
 * A failure in one image is printed and the loop goes on to the next.
 */
#include "cli/read_command.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/draw.hpp"
#include "cli/tree.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_text.hpp"
#include "common/pycompat.hpp"
#include "recognition/detector.hpp"
#include "recognition/pipeline.hpp"
#include "recognition/reader.hpp"
#include "recognition/reader_role.hpp"
#include "recognition/region_names.hpp"

namespace vantoria::cli {

namespace fs = std::filesystem;

namespace {

// Used only when the caught exception has no text of its own.
constexpr const char* kUnprocessable =
    "Could not process the image; check the configuration (models, region, backend).";

// A pipeline percentage as a fraction of 1; a missing value is 0.
double fraction(const ordered_json& plate, const char* key) {
  const auto it = plate.find(key);
  if (it == plate.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw TypeError(std::string(key) + " is not a number");
  return it->get<double>() / 100.0;
}

// Renames the pipeline's keys and scales its percentages, so an ocr_conf of 87.5 becomes 0.875. A
// missing text becomes "" and a missing box an empty array, but a null in either is copied as
// null.
ordered_json local_plate_record(const ordered_json& plate) {
  ordered_json record = ordered_json::object();
  const auto text = plate.find("ocr");
  record["ocr_text"] = text == plate.end() ? ordered_json("") : *text;
  record["ocr_conf"] = fraction(plate, "ocr_conf");
  const auto box = plate.find("ltrb");
  record["bbox"] = box == plate.end() ? ordered_json::array() : *box;
  record["bbox_conf"] = fraction(plate, "ltrb_conf");
  return record;
}

// Uses path_suffix, so stem plus suffix gives back the file name: "car.tar.gz" splits into
// "car.tar" and ".gz".
std::string stem(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.substr(0, name.size() - path_suffix(path).size());
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The folder's own entries whose names end in each image extension, lower then upper case, in
// name order; sub-folders are not searched.
void collect_folder(const fs::path& folder, std::vector<fs::path>& images) {
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. Gathering all names before images is touched
  // means a folder that fails midway adds nothing.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const char* ext : ALLOWED_IMAGE_EXTENSIONS) {
    // Mixed-case extensions are passed over in a folder, although validate_file_path accepts them
    // for a file named directly. Results are grouped by extension first, then sorted by name.
    for (const std::string& pattern : {std::string(ext), upper_ascii(ext)})
      for (const auto& name : names)
        if (ends_with(name, pattern)) images.push_back(folder / name);
  }
}

// Keeps the order of the inputs and does not remove duplicates, so an image named twice is
// processed twice.
std::vector<fs::path> collect_images(const Words& inputs) {
  std::vector<fs::path> images;
  for (const auto& word : inputs) {
    const auto path = validate_file_path(word);
    if (!path) {
      print_line("Skip: " + word);
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(*path, ec)) {
      images.push_back(*path);
    } else if (fs::is_directory(*path, ec)) {
      try {
        collect_folder(*path, images);
      } catch (const fs::filesystem_error&) {
        // An unreadable folder adds nothing, as an empty one does.
      }
    }
  }
  return images;
}

// A path ending in "/" names a folder, as an existing folder does.
bool names_folder(const std::string& output) {
  std::error_code ec;
  // output must not be empty, because of back(); cmd_read asks for an output path only when one
  // was given.
  return output.back() == '/' || fs::is_directory(output, ec);
}

// With several images and a file name as output, only its folder and suffix are used:
// "out/marked.png" with a.jpg and b.jpg gives out/detected_a.png and out/detected_b.png. With a
// single image the name is used as given.
fs::path output_path(const std::string& output, const fs::path& image, std::size_t image_count) {
  if (names_folder(output)) return fs::path(output) / ("detected_" + image.filename().string());
  if (image_count == 1) return fs::path(output);
  return fs::path(output).parent_path() / ("detected_" + stem(image) + path_suffix(fs::path(output)));
}

// Resolves links and relative parts so that two spellings of one file compare equal;
// weakly_canonical also accepts a path that does not exist yet.
std::string path_key(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal().string() : resolved.string();
}

// An output path already written in this run gets _2, _3 ... before its extension, so two
// images of the same name never overwrite each other.
fs::path unused_in_run(const fs::path& path, const std::set<std::string>& written) {
  if (!written.count(path_key(path))) return path;
  const std::string base = stem(path);
  const std::string suffix = path_suffix(path);
  // Only names written in this run count, not files already on disk. The set is finite, so a free
  // number is always found.
  for (int n = 2;; ++n) {
    fs::path candidate = path.parent_path() / (base + "_" + std::to_string(n) + suffix);
    if (!written.count(path_key(candidate))) return candidate;
  }
}

std::string plates_line(const std::vector<ordered_json>& kept) {
  if (kept.empty()) return "No plates";
  std::string line = std::to_string(kept.size()) + " plates: ";
  for (std::size_t i = 0; i < kept.size(); ++i) line += (i ? ", " : "") + label_text(kept[i]);
  return line;
}

void write_json_file(const std::string& json_path, const std::vector<ordered_json>& collected) {
  try {
    const fs::path target = fs::weakly_canonical(fs::absolute(json_path));
    // The text is complete before the temporary file is created, so a failure to serialise touches
    // no file. With no plates an empty array is written.
    const std::string text = json::dumps(ordered_json(collected), {.indent = 2});
    files::TempFile temp(target, files::part_suffix());
    temp.open();
    temp.write(text);
    temp.commit();
    print_line();
    print_line("Results saved to: " + target.string());
  } catch (const std::exception&) {
    print_line();
    print_line("Error: Failed to save JSON results");
  }
}

}  // namespace

std::string path_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "car." and ".jpg" both have no suffix, so a file named just ".jpg" is not accepted as an
  // image.
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return "";
  return name.substr(dot);
}

std::vector<ordered_json> process_image(const std::string& image_path, const ReadOptions& options) {
  try {
    const std::string token = recognition::to_internal_region(options.region);
    const std::string backend = options.backend == "directml" ? "dml" : options.backend;
    auto detector = recognition::vt_anpr_detector_v17(options.detector_model, backend);
    check_interrupt();
    recognition::ReaderV17Role reader(recognition::vt_anpr_ocr_v17(options.ocr_model, token, backend));
    check_interrupt();
    const ordered_json result =
        recognition::vantoria_anpr_from_image_file(detector.get(), &reader, image_path).to_json();
    check_interrupt();
    std::vector<ordered_json> records;
    // A result of an unexpected shape counts as an image without plates, not as an error.
    if (!result.is_object()) return records;
    const auto plates = result.find("results");
    if (plates == result.end() || !plates->is_array()) return records;
    for (const auto& plate : *plates) records.push_back(local_plate_record(plate));
    return records;
  } catch (const std::exception& e) {
    const std::string message = error_text(e);
    throw ValueError(message.empty() ? kUnprocessable : message);
  }
}

std::optional<fs::path> validate_file_path(const std::string& path) {
  try {
    // An empty word stands for the current folder. Links are resolved before the extension is
    // checked, so the target's name decides and not the link's.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path.empty() ? fs::path(".") : fs::path(path)));
    if (!fs::exists(resolved)) return std::nullopt;
    if (fs::is_regular_file(resolved)) {
      const std::string ext = pycompat::lower(path_suffix(resolved));
      if (std::find(ALLOWED_IMAGE_EXTENSIONS.begin(), ALLOWED_IMAGE_EXTENSIONS.end(), ext) ==
          ALLOWED_IMAGE_EXTENSIONS.end())
        return std::nullopt;
    }
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void cmd_read(const ReadOptions& options) { cmd_read(options, process_image); }

void cmd_read(const ReadOptions& options, const Recognizer& recognize) {
  const std::vector<fs::path> images = collect_images(options.input);
  if (images.empty()) {
    print_line("No valid files");
    throw ExitRequest{1};
  }
  const double threshold = options.confidence;
  const std::string output = options.output.value_or("");
  print_line("Processing " + std::to_string(images.size()) + " images | " + options.detector_model + "/" +
             options.ocr_model + " | Conf: " + pycompat::float_repr(threshold));

  std::vector<ordered_json> collected;
  std::set<std::string> written;
  bool write_failed = false;
  for (const auto& image : images) {
    check_interrupt();
    const std::string image_text = image.string();
    // Leaves the line open; the plate list or the error message completes it.
    print_partial(image.filename().string() + ": ");
    try {
      std::vector<ordered_json> kept;
      for (auto& record : recognize(image_text, options)) {
        const auto conf = record.find("ocr_conf");
        // A missing or null confidence counts as 0 and is dropped by any threshold above 0. A
        // value equal to the threshold is kept.
        const double value = conf == record.end() || conf->is_null() ? 0.0 : conf->get<double>();
        if (value >= threshold) kept.push_back(std::move(record));
      }
      for (auto& record : kept) record["filename"] = image_text;
      // Collected before anything is drawn, so the plates still reach the JSON file and the total
      // when the marked copy fails.
      collected.insert(collected.end(), kept.begin(), kept.end());
      print_line(plates_line(kept));
      if (!output.empty()) {
        // Decoding and drawing sit outside the inner try: if they throw, the outer handler prints
        // the error and write_failed stays unset.
        const cv::Mat marked = draw_results(image::decode_file(image), kept);
        const fs::path target = unused_in_run(output_path(output, image, images.size()), written);
        try {
          if (output.back() == '/') files::make_directories(output);
          save_image(marked, target);
        } catch (const std::exception& e) {
          write_failed = true;
          print_line("Error: could not write " + target.string() + " for " + image.filename().string() + ": " +
                     error_text(e));
          continue;
        }
        // Recorded only after a successful save, so a failed name stays free for a later image and
        // an empty set means that no copy was saved.
        written.insert(path_key(target));
        print_line("  \u2192 Saved: " + target.filename().string());
      }
    } catch (const std::exception& e) {
      print_line("Error: " + error_text(e));
    }
  }
  const std::string json_path = options.json.value_or("");
  // Runs before the exit check at the end, so the JSON file is attempted even when every marked
  // copy failed.
  if (!json_path.empty()) write_json_file(json_path, collected);
  print_line();
  print_line("Total: " + std::to_string(collected.size()) + " plates from " + std::to_string(images.size()) +
             " images");
  // Asked for marked copies and got none: a script must not take that for success.
  if (write_failed && written.empty()) throw ExitRequest{1};
}

}  // namespace vantoria::cli
