// A window's bounding shape set on the X server behind the toolkit's back: GTK's own shaping of
// a toplevel stops WebKit's view from painting into it.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <mutex>

#include "os/panel_shape.hpp"
#include "os/x11_errors.hpp"

namespace velmorin::os {

namespace {

struct Connection {
  std::mutex m;
  Display* d = nullptr;
  bool tried = false;
};

Connection& connection() {
  static auto* c = new Connection();
  return *c;
}

}  // namespace

void cut_window(std::uint32_t window, const std::optional<std::vector<PixelRect>>& rects) {
  auto& x = connection();
  std::lock_guard lock(x.m);
  if (!x.d && !x.tried) {
    x.tried = true;
    x.d = XOpenDisplay(nullptr);
    if (x.d) keep_errors(x.d);
  }
  if (!x.d || window == 0) return;
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(x.d, &event_base, &error_base)) return;
  if (!rects) {
    XShapeCombineMask(x.d, window, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> xr;
    xr.reserve(rects->size());
    for (const auto& r : *rects)
      xr.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                    static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
    XShapeCombineRectangles(x.d, window, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()),
                            ShapeSet, Unsorted);
  }
  XSync(x.d, False);
  // A window gone meanwhile has nothing left to cut.
  (void)take_error(x.d);
}

}  // namespace velmorin::os
