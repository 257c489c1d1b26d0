// The tray's glyph: a 64 x 64 PNG, black artwork on a transparent background.
#pragma once

#include <cstdint>
#include <span>

namespace velmorin::lib {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace velmorin::lib
