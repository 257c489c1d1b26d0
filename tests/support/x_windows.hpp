// The test X server's top-level windows as another client sees them: by title, mapped or not,
// closed as a window manager's close button would, where they stand, who has the keyboard,
// their shapes and stacking, and what the screen shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmorin::test {

struct XWindow {
  unsigned long id = 0;
  std::string title;
  // Mapped, and not cut to nothing by its shape.
  bool viewable = false;
};

// Every window under the root whose title is `title`, with its map state.
std::vector<XWindow> x_windows_titled(const std::string& title);
// Whether one of them is viewable.
bool x_window_viewable(const std::string& title);
// Sends WM_DELETE_WINDOW to every viewable window titled `title`; how many got it.
int x_close_windows(const std::string& title);
// The windows that say they belong to `owner` (WM_TRANSIENT_FOR): its dialogs and panels.
std::vector<XWindow> x_windows_transient_for(unsigned long owner);
// The windows whose _NET_WM_WINDOW_TYPE holds the atom named `type`
// ("_NET_WM_WINDOW_TYPE_POPUP_MENU"), with their map state.
std::vector<XWindow> x_windows_typed(const std::string& type);
// The names of the atoms in the window's _NET_WM_STATE.
std::vector<std::string> x_window_state(unsigned long id);
// A left-button click at a point of the screen (XTest).
void x_click(int x, int y);

struct XBox {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const XBox&, const XBox&) = default;
};
// The viewable window titled `title` itself (not a window manager's frame), on the screen.
std::optional<XBox> x_geometry(const std::string& title);
// The window `id` on the screen while it is viewable.
std::optional<XBox> x_geometry_of(unsigned long id);
// The title of the window holding the X input focus, or of the nearest ancestor that has one;
// "" when none.
std::string x_focus_title();
// The title of the window manager's `_NET_ACTIVE_WINDOW`; "" when none.
std::string x_active_title();
enum class XShapeKind { Bounding, Input };
// Whether the point (x, y) of the viewable window titled `title`, from its top-left corner, is
// inside its shape of that kind (a window never shaped holds every point of itself).
bool x_shape_holds(const std::string& title, XShapeKind kind, int x, int y);
// The rectangles of that shape, for failure messages.
std::vector<XBox> x_shape_rects(const std::string& title, XShapeKind kind);
// Whether a window titled `title`, mapped or not, has been cut to a bounding shape.
bool x_window_cut(const std::string& title);
// Whether the viewable window titled `upper` is stacked above the one titled `lower`.
bool x_stacked_above(const std::string& upper, const std::string& lower);
// Asks the window manager to make the viewable window titled `title` full-screen.
void x_make_fullscreen(const std::string& title);
// Presses the first pointer button at (x, y) on the screen, moves the pointer to (to_x, to_y) in
// a few steps and releases it there (XTest).
void x_drag(int x, int y, int to_x, int to_y);
// The screen's pixel at (x, y), 0xRRGGBB.
std::uint32_t x_screen_pixel(int x, int y);
// The screen's pixels in a box, row by row, 0xRRGGBB; none when it cannot be read.
std::vector<std::uint32_t> x_screen_pixels(const XBox& box);
// What the screen shows of a viewable window (of its part on the screen), 0xRRGGBB row by row;
// empty when it cannot be read.
struct XPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
};
XPixels x_pixels(unsigned long id);
// What the viewable window titled `title` holds itself, before any compositor draws it: on a
// 32-bit visual, 0xAARRGGBB with premultiplied colour, row by row; empty when it cannot be read.
XPixels x_window_own_pixels(const std::string& title);

// Whether a compositor manages the screen (it owns the screen's _NET_WM_CM_Sn selection).
bool x_composited();

// A window of one colour, covering the screen beneath every other window (the window manager
// does not look after it).
class XBackdrop {
 public:
  static std::unique_ptr<XBackdrop> open(std::uint32_t rgb);
  ~XBackdrop();

 private:
  XBackdrop() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace velmorin::test
