// The settings reader on arbitrary bytes: it may refuse them, never crash; what it accepts
// writes back to a text that reads as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = velmorin::config::parse(text);
  if (!settings) return 0;
  auto written = velmorin::config::to_text(*settings);
  auto again = velmorin::config::parse(written);
  if (!again || !(*again == *settings)) std::abort();
  if (velmorin::config::to_text(*again) != written) std::abort();
  return 0;
}
