// The update manifest reader on arbitrary bytes: it may refuse them, never crash; a manifest it
// accepts has a version that writes back to a text reading as the same version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = velmorin::selfupdate::read_manifest(text);
  if (!m) return 0;
  auto again = velmorin::Version::parse(m->version.to_string());
  if (!again || !(*again == m->version)) std::abort();
  return 0;
}
