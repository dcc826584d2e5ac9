/*
 * Turns a version word into a loaded v17 reader or a ValueError; the model, region and backend go
 * on unexamined to vt_anpr_ocr_v17.
 */
#include "recognition/reader_factory.hpp"

#include "common/errors.hpp"
#include "common/pycompat.hpp"

namespace vantoria::recognition {

const char* const kRemovedReaderVersionsMessage =
    "Reader versions v14, v15 and v16 are no longer available. Use version 'v17'.";

std::shared_ptr<vt_anpr_ocr_v17_base> vt_anpr_ocr(const std::string& model, const std::string& region,
                                                  const std::optional<std::string>& version, const std::string& backend,
                                                  ReaderOptions options) {
  const std::string word = (!version || version->empty()) ? std::string("v17") : pycompat::lower(*version);
  if (word == "v17" || word == "17") return vt_anpr_ocr_v17(model, region, backend, options);
  for (const char* removed : {"v14", "14", "v15", "15", "v16", "16"})
    if (word == removed) throw ValueError(kRemovedReaderVersionsMessage);
  // Dereferencing version is defined here, since an absent or empty one became "v17" and returned
  // above. The message quotes the word before lower-casing.
  throw ValueError("Invalid version: " + *version + ". Use 'v17'");
}

}  // namespace vantoria::recognition
