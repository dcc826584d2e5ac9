#pragma once

// Local recognition: `process_image` recognises one image file with freshly built models, and
// `read` collects the inputs, filters, prints, draws and writes the JSON file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace vantoria::cli {

using ordered_json = nlohmann::ordered_json;

// LocalPlateRecords (ocr_text, ocr_conf, bbox, bbox_conf) of one image, confidences as fractions
// of 1, with the options' detector_model, ocr_model, region and backend. Every failure becomes a
// ValueError carrying its message.
std::vector<ordered_json> process_image(const std::string& image_path, const ReadOptions& options);

// The word made absolute with links resolved, or nullopt when it does not exist or names a file
// whose extension is not an image's.
std::optional<std::filesystem::path> validate_file_path(const std::string& path);

// The suffix of a file name as Python's pathlib gives it: from the last dot, none when the only
// dot is the first character or the last.
std::string path_suffix(const std::filesystem::path& path);

using Recognizer = std::function<std::vector<ordered_json>(const std::string&, const ReadOptions&)>;

// The read command; `recognize` stands in for process_image in tests and benchmarks.
void cmd_read(const ReadOptions& options, const Recognizer& recognize);

}  // namespace vantoria::cli
