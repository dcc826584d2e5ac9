/*
 * Prints two plain-text answers to standard console output: a model and option guide, and the
 * version line. The guide is fixed text apart from the package version and the region rows, which
 * a loop formats from a local table. Nothing here looks at the disk or the installed runtime, so
 * the defaults and choices named in the text have to be kept in step by hand with the code that
 * parses those options.
 */
#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/tree.hpp"

namespace vantoria::cli {

void cmd_model_info() {
  // Both rulers are 55 characters wide; the double one closes the title and the dashed one
  // underlines each section.
  const std::string equals(55, '=');
  const std::string dashes(55, '-');
  struct RegionLine {
    const char* code;
    const char* description;
  };
  static constexpr RegionLine kRegions[] = {
      {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
      {"na", "North America (US, CA, MX)"},
      {"kr", "Korea"},
      {"cn", "China"},
      {"jp", "Japan"},
      {"univ", "Universal (default)"},
  };
  print_line();
  print_line(std::string("Vantoria ANPR v") + package_version() + " \u2014 Model Info");
  print_line(equals);
  print_line();
  print_line("\u2605 V17 MODELS");
  print_line(dashes);
  print_line();
  print_line("  Detector (--detector-model):");
  print_line("    \u2022 320p_fp32");
  print_line("    \u2022 640p_fp32 (default)");
  print_line();
  print_line("  OCR (--ocr-model):");
  print_line("    \u2022 fp32 (default)");
  print_line("    \u2022 int8");
  print_line();
  print_line("  Model files are downloaded once into the data home ~/.vantoria/anpr/.");
  print_line("  After that they run offline; copy that folder to an offline machine.");
  print_line();
  print_line();
  print_line("Regions (--region)");
  print_line(dashes);
  // The code is left-aligned in 8 columns, so each description starts after 4 + 8 + 1 = 13
  // characters. The longest row, eup, takes 61 characters; snprintf would cut a row at 127.
  for (const auto& r : kRegions) {
    char line[128];
    std::snprintf(line, sizeof line, "    %-8s %s", r.code, r.description);
    print_line(line);
  }
  print_line("  Also accepts 2-letter codes (de, us, au) or names (germany, korea)");
  print_line();
  print_line();
  print_line("Backends (--backend)");
  print_line(dashes);
  print_line("    cpu        Default, all platforms");
  print_line("    cuda       NVIDIA GPU (requires onnxruntime-gpu)");
  print_line("    directml   Windows GPU (requires onnxruntime-directml)");
  print_line();
  print_line();
  print_line("Examples");
  print_line(dashes);
  print_line("  vt-anpr photo.jpg");
  print_line("  vt-anpr photo.jpg --region kr");
  print_line("  vt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32");
  print_line("  vt-anpr photo.jpg --backend cuda");
  print_line("  vt-anpr *.jpg --json results.json");
}

void cmd_version() { print_line(version_line()); }

}  // namespace vantoria::cli
