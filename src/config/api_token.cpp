/*
 * Creates, stores and looks up the API token, kept as one line of text. The creating path reuses a
 * stored token that is long enough and otherwise writes a fresh one in its place; the lookup
 * prefers the environment and writes nothing. Both trim what they read, so the line break added on
 * saving never becomes part of the token.
 */
#include "config/api_token.hpp"

#include <openssl/rand.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/pycompat.hpp"
#include "config/paths.hpp"
#include "config/text_file.hpp"

namespace vantoria::config {

std::string new_api_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("the secure random source failed");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= sizeof bytes; i += 3) {
    // Three bytes make 24 bits, cut from the top into four 6-bit indexes: 00 10 83 (hex) gives 0,
    // 1, 2, 3, so "ABCD".
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // 32 = 30 + 2: the last two bytes give three characters, the padding is left off.
  const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
  // The 16 bits fill two indexes and the upper four bits of the third, whose low two bits stay 0.
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += kAlphabet[(v >> 6) & 63];
  return out;
}

std::string ensure_api_token(bool rotate) {
  const auto path = get_api_token_path();
  if (!rotate) {
    if (auto bytes = read_file_bytes(path)) {
      std::string token = pycompat::strip(decode_text(*bytes));
      // Shorter text, an empty file included, falls through and is replaced.
      if (code_point_count(token) >= 32) return token;
    }
  }
  std::string token = new_api_token();
  files::make_directories(get_config_dir());
  write_private_file(path, token + "\n");
  return token;
}

std::string local_api_token() {
  if (auto env = env_value("VANTORIA_ANPR_API_TOKEN")) {
    std::string token = pycompat::strip(*env);
    if (!token.empty()) return token;
  }
  auto bytes = read_file_bytes(get_api_token_path());
  if (!bytes) return "";
  return pycompat::strip(decode_text(*bytes));
}

}  // namespace vantoria::config
