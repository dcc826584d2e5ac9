#pragma once

// Builds a plate reader from a reader version word. Only v17 exists.

#include <memory>
#include <optional>
#include <string>

#include "recognition/reader.hpp"

namespace vantoria::recognition {

// Version absent or empty means v17; otherwise lower-cased (not trimmed): "v17" or "17" build the
// reader, v14/v15/v16 (with or without the v) are refused as removed, anything else is refused
// with "Invalid version: <version>. Use 'v17'". Nothing is loaded before the word is accepted.
std::shared_ptr<vt_anpr_ocr_v17_base> vt_anpr_ocr(const std::string& model, const std::string& region,
                                                  const std::optional<std::string>& version = std::string("v17"),
                                                  const std::string& backend = "auto", ReaderOptions options = {});

extern const char* const kRemovedReaderVersionsMessage;

}  // namespace vantoria::recognition
