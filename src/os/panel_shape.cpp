/*
 * Turns a page's JSON description of its rounded rectangles into plain pixel rectangles. The
 * parser rejects the whole message at the first bad value, so its result holds only bounded
 * numbers. The row builder relies on such bounds when it rounds to int, and measures from the
 * window's top where the page measures from the bottom.
 */
#include "os/panel_shape.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"

namespace velmorin::os {

namespace {

Result<double> number(const json::Value& rect, std::string_view key, std::size_t i, double low,
                      double high) {
  auto where = fmt::format("panel shape rects[{}].{}", i, key);
  auto it = rect.find(key);
  if (it == rect.end() || !it->is_number()) return Error(where + ": expected a number");
  double v = it->get<double>();
  // Both limits are allowed. NaN would pass the two comparisons, hence the finite test.
  if (!std::isfinite(v) || v < low || v > high) return Error(where + ": out of range");
  return v;
}

}  // namespace

Result<std::vector<ShapeRect>> parse_panel_shape(std::string_view text) {
  auto doc = VTRY(json::parse(text, "panel shape"));
  if (!doc.is_object()) return Error("panel shape: expected an object");
  auto rects = doc.find("rects");
  if (rects == doc.end() || !rects->is_array()) return Error("panel shape rects: expected an array");
  if (rects->size() > kMostShapeRects) return Error("panel shape rects: too many");
  std::vector<ShapeRect> out;
  for (std::size_t i = 0; i < rects->size(); ++i) {
    const auto& r = (*rects)[i];
    if (!r.is_object()) return Error(fmt::format("panel shape rects[{}]: expected an object", i));
    ShapeRect s;
    // Positions may be negative, since a shape can lie partly outside the window; sizes may not.
    s.x = VTRY(number(r, "x", i, -kLargestShape, kLargestShape));
    s.bottom = VTRY(number(r, "bottom", i, -kLargestShape, kLargestShape));
    s.width = VTRY(number(r, "width", i, 0, kLargestShape));
    s.height = VTRY(number(r, "height", i, 0, kLargestShape));
    s.radius = VTRY(number(r, "radius", i, 0, kLargestShape));
    out.push_back(s);
  }
  return out;
}

std::vector<PixelRect> shape_rows(const std::vector<ShapeRect>& rects, int width, int height) {
  std::vector<PixelRect> out;
  for (const auto& r : rects) {
    // In a window 100 tall, a shape with bottom 10 and height 30 has its top at 60.
    const double top = height - r.bottom - r.height;
    const int x0 = static_cast<int>(std::lround(r.x));
    // The far edge is rounded itself, not the width, so shapes that share an edge meet without a
    // gap.
    const int x1 = static_cast<int>(std::lround(r.x + r.width));
    const int y0 = static_cast<int>(std::lround(top));
    const int y1 = static_cast<int>(std::lround(top + r.height));
    // Limited to half the shorter side, so opposite corners cannot overlap.
    const double radius = std::min({r.radius, r.width / 2, r.height / 2});
    // How far the corner's arc stands in from the sides at the middle of a row.
    auto cut_at = [&](int row) {
      // With radius 8 and top 0, row 0 has its middle 0.5 from the edge: d is 7.5, the root about
      // 2.78, and the cut 5. Rows 3 and 4 both give 1 and become one rectangle.
      const double mid = row + 0.5 - top;
      const double from_edge = std::min(mid, r.height - mid);
      if (from_edge >= radius) return 0;
      const double d = radius - from_edge;
      return static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, radius * radius - d * d))));
    };
    const int last = std::min(y1, height);
    for (int y = std::max(y0, 0); y < last;) {
      const int cut = cut_at(y);
      // Rows with the same cut join into one rectangle.
      int next = y + 1;
      while (next < last && cut_at(next) == cut) ++next;
      // The cut comes before the clamp, so a corner outside the window takes nothing from the part
      // inside.
      const int left = std::max(x0 + cut, 0);
      const int right = std::min(x1 - cut, width);
      if (right > left) out.push_back({left, y, right - left, next - y});
      y = next;
    }
  }
  return out;
}

}  // namespace velmorin::os
