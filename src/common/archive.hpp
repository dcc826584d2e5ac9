#pragma once

// Safe unpacking of release archives into one folder. Nothing is written outside it: member
// names are checked before use, folders are entered without following links, and in tar
// archives links must stay inside (absolute targets or ".." in a link target are refused) and
// devices, pipes and other special files are refused. A refusal stops the unpacking.

#include <string>

namespace vantoria::archives {

// Tar (compression found from the content): leading "/" stripped, names leaving the folder
// refused; regular files get owner read/write, lose set-id, sticky and group/other write bits,
// and group/other execute when the owner has none.
void unpack_tar(const std::string& archive, const std::string& dest_dir);

// Zip: names made relative (leading "/", empty, "." and ".." parts dropped); permissions not
// taken from the archive; link entries become plain files holding the link text.
void unpack_zip(const std::string& archive, const std::string& dest_dir);

}  // namespace vantoria::archives
