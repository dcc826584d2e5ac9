#pragma once

// Recognition model files: accepted model names, file names, the model folder, and the two
// functions that return verified local paths, fetching what is missing or damaged.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantoria::provisioning {

// Accepted model names, in the order the refusal message lists them.
inline constexpr std::array<std::string_view, 2> kDetectorModelNames{"320p_fp32", "640p_fp32"};
inline constexpr std::array<std::string_view, 2> kReaderModelNames{"fp32", "int8"};

// Files of an accepted (normalised) model name: "vantoria_anpr_d_v17_{name}.dat";
// "vantoria_anpr_r_v17_{name}.dat" then "vantoria_anpr_r_v17_{name}_config.dat".
std::string detector_file_name(std::string_view name);
std::vector<std::string> reader_file_names(std::string_view name);

// data_home()/models/v17, and that folder joined with a file name. Computing creates nothing.
std::filesystem::path model_folder();
std::string v17_model_path(const std::string& file_name);

// The object store's base address: VANTORIA_ANPR_STORE_URL when it is an https:// address,
// else the built-in default. Read at every call. Never print or log it.
std::string v17_store_base_url();

// Path of the verified detector file / paths of the reader's model and configuration files.
// Throw ValueError: "Unknown V17 model: {name}. Use one of: ...", a download failure's message,
// or "Download failed (dadmv17)" / "Download failed (daomv17)" for any other failure.
std::string download_anpr_detector_v17_model(const std::string& model_name);
std::vector<std::string> download_anpr_ocr_v17_model(const std::string& model_name);

// Removed model generations: each always throws ValueError(kRemovedVersionsMessage).
extern const char* const kRemovedVersionsMessage;
[[noreturn]] void download_anpr_detector_model();
[[noreturn]] void download_anpr_ocr_model();
[[noreturn]] void download_anpr_detector_v14_model();
[[noreturn]] void download_anpr_ocr_v14_model();
[[noreturn]] void download_anpr_ocr_v15_model();
[[noreturn]] void download_anpr_detector_v16_model();
[[noreturn]] void download_anpr_ocr_v16_model();

}  // namespace vantoria::provisioning
