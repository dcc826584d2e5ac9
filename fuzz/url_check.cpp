// URLs a client sends for the server to fetch, through the check made before anything is
// looked up or connected (nothing here touches the network), and the address reader under it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url_fetch.hpp"

namespace {

using namespace vantoria::url_fetch;

// 0: let through; 1: refused as internal; 2: refused as malformed.
int verdict(const std::string& url) {
  try {
    reject_internal_url(url);
    return 0;
  } catch (const InternalUrlError&) {
    return 1;
  } catch (const FetchError&) {
    return 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)verdict(text);

  const auto address = IpAddress::parse(text);
  if (!address) return 0;
  // The written form reads back as the same address.
  const auto again = IpAddress::parse(address->text());
  if (!again || *again != *address) std::abort();
  // An address host in a URL gets the address's own verdict: no spelling of an internal
  // address gets through, and no outside one is refused.
  const std::string url = "http://" + (address->v6 ? "[" + address->text() + "]" : address->text()) + "/";
  if (verdict(url) != (is_internal(*address) ? 1 : 0)) std::abort();
  return 0;
}
