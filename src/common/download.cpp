/*
 * Streams an HTTP response into a temporary file while hashing it and keeping its first four
 * bytes, then renames that file over the target once the requested checks pass. Request failures
 * are rethrown as OSError. A failure before the rename leaves the target as it was, and the
 * TempFile destructor removes the partial file.
 */
#include "common/download.hpp"

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"

namespace vantoria::download {

std::string describe_http_error(const std::exception& e) {
  if (auto* h = dynamic_cast<const http::HttpError*>(&e)) {
    if (h->kind() == http::HttpError::Kind::Status) return "HTTP Error " + std::to_string(h->status());
    return std::string("<urlopen error ") + h->what() + ">";
  }
  return e.what();
}

void download_file(const std::string& url, const std::filesystem::path& dest, const DownloadOptions& options) {
  // Declared before temp, so it is released after temp's cleanup; downloads of one target in this
  // process share a temporary name.
  auto lock = files::lock_target(dest);
  files::TempFile temp(dest, files::part_suffix());
  files::Sha256 hasher;
  std::string head;
  http::Request request;
  request.url = url;
  request.connect_timeout = options.timeout;
  request.read_timeout = options.timeout;
  if (options.user_agent) request.headers.emplace_back("User-Agent", *options.user_agent);
  request.on_open = [&](const http::Response&) { temp.open(); };
  request.on_body = [&](std::string_view piece) {
    // The magic may arrive split: after "GG", a piece "UFxx" adds just "UF".
    if (head.size() < 4) head.append(piece.substr(0, 4 - head.size()));
    hasher.update(piece);
    temp.write(piece);
    return true;
  };
  request.body_piece_size = files::kPieceSize;
  try {
    http::perform(request);
  } catch (const http::HttpError& e) {
    throw OSError(describe_http_error(e));
  }
  if (!temp.is_open()) temp.open();
  temp.close();
  if (options.gguf_magic && head != "GGUF") throw ValueError("the downloaded file is not a GGUF model");
  if (options.sha256 && !files::constant_time_equal(hasher.hex_digest(), *options.sha256))
    throw ValueError("SHA-256 mismatch for " + dest.filename().string());
  temp.commit();
}

}  // namespace vantoria::download
