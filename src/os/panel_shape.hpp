// A panel's shape: what its page says it draws, and the rows of pixels that cover it. A panel's
// window takes clicks only there and, on a screen without a compositor, shows only that.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::os {

// One rounded rectangle the page draws, in logical points. `bottom` is its distance from the
// bottom of the page, so that a window growing upwards does not move it.
struct ShapeRect {
  double x = 0;
  double bottom = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

inline constexpr std::size_t kMostShapeRects = 16;
inline constexpr double kLargestShape = 16384;

// Reads the page's message {"rects": [{"x", "bottom", "width", "height", "radius"}, …]}: every
// number finite, sizes and radii from 0 to kLargestShape, at most kMostShapeRects rectangles.
Result<std::vector<ShapeRect>> parse_panel_shape(std::string_view text);

// The pixel rectangles, from the window's top-left corner, that cover `rects` in a window
// `height` points tall: a rounded corner becomes one step a row, cut where the corner's
// arc passes the row's middle. Parts outside the window are dropped.
std::vector<PixelRect> shape_rows(const std::vector<ShapeRect>& rects, int width, int height);

// Cuts the X window `window` to `rects` (device pixels from its top-left corner), or makes it
// whole again (none). Any thread; an X connection of its own.
void cut_window(std::uint32_t window, const std::optional<std::vector<PixelRect>>& rects);

}  // namespace velmorin::os
