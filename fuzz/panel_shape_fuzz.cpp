// A panel page's report of what it draws, as any page script may have written it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/panel_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rects = velmorin::os::parse_panel_shape(text);
  if (!rects) return 0;
  if (rects->size() > velmorin::os::kMostShapeRects) __builtin_trap();
  for (const auto& r : velmorin::os::shape_rows(*rects, 830, 440))
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > 830 ||
        r.y + r.height > 440)
      __builtin_trap();
  return 0;
}
