/*
 * Finds windows on the test X server by walking its whole window tree, then reads their place,
 * shape, stacking, state or pixels, or sends them requests and pointer input. Most calls open a
 * connection with open_walking and end it with close_walking, so each answer is a snapshot of its
 * own. In between, the connection is listed in a shared set that the process-wide Xlib error
 * handler consults, which turns a window vanishing midway into a failed call. Queries about one
 * titled window take the first viewable match; the listing ones visit every match.
 */
#include "support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <chrono>
#include <set>
#include <thread>

namespace velmorin::test {

namespace {

// Windows come and go while they are walked (a window manager reparents them, a program closes
// one): the errors about windows gone meanwhile are dropped for the walking connections, where
// Xlib's own handler would end the test process. Other connections' errors go where they went.
struct Walking {
  // Guards the two fields below, since the error handler runs on whichever thread made the failing
  // Xlib call.
  std::mutex m;
  std::set<Display*> displays;
  XErrorHandler previous = nullptr;
};
Walking& walking() {
  // Never deleted, so the error handler can still use it while static objects are being destroyed
  // at exit.
  static auto* w = new Walking();
  return *w;
}

// Returning 0 for a listed connection lets the failed Xlib call report its failure to the caller.
// The earlier handler is copied under the lock but called after its release: the mutex is not
// recursive, and that handler could come back here.
int on_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(walking().m);
    if (walking().displays.count(d)) return 0;
    previous = walking().previous;
  }
  return previous ? previous(d, e) : 0;
}

Display* open_walking() {
  static std::once_flag once;
  // The handler belongs to the process, not to a connection, so it is installed once and stays.
  // Installing it again would make `previous` point to on_error itself, and a foreign error would
  // then recurse without end.
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    std::lock_guard lock(walking().m);
    walking().previous = previous;
  });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  std::lock_guard lock(walking().m);
  walking().displays.insert(d);
  return d;
}

void close_walking(Display* d) {
  // Errors for requests without a reply, such as XSendEvent, arrive late. The round trip collects
  // them while the connection is still listed; after the erase they would go to the earlier
  // handler. The erase comes before the close because a later connection may get the same address.
  XSync(d, False);
  {
    std::lock_guard lock(walking().m);
    walking().displays.erase(d);
  }
  XCloseDisplay(d);
}

// Visits a window before its children, and siblings from the bottom of the stack upwards, starting
// with `w` itself. A window that has gone by the time its children are asked for ends only its own
// branch.
void walk(Display* d, Window w, const std::function<void(Window)>& f) {
  f(w);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) walk(d, kids[i], f);
  if (kids) XFree(kids);
}

// Reads WM_NAME as raw bytes with no conversion of its encoding, so titles are compared byte for
// byte. A missing name and a vanished window both give an empty string.
std::string title_of(Display* d, Window w) {
  XTextProperty p{};
  std::string out;
  if (XGetWMName(d, w, &p) && p.value) {
    out.assign(reinterpret_cast<const char*>(p.value), p.nitems);
    XFree(p.value);
  }
  return out;
}

// Mapped and not cut to nothing: what a user could see of it (a panel that hides by cutting
// itself to nothing stays mapped).
bool shows(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  Bool bounding = False, clip = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned width = 0, height = 0, cw = 0, ch = 0;
  // Without an answer about shapes, being mapped is enough.
  if (!XShapeQueryExtents(d, w, &bounding, &x, &y, &width, &height, &clip, &cx, &cy, &cw, &ch))
    return true;
  // An unshaped window has `bounding` false and shows. One cut to an empty region has extents of 0
  // by 0 and does not.
  return !bounding || (width > 0 && height > 0);
}

template <class F>
void each_titled(const std::string& title, F f) {
  // The callback also gets the connection, so that its own requests are made while their errors
  // are still dropped.
  Display* d = open_walking();
  if (!d) return;
  walk(d, DefaultRootWindow(d), [&](Window w) {
    if (title_of(d, w) != title) return;
    f(d, XWindow{w, title, shows(d, w)});
  });
  close_walking(d);
}

}  // namespace

std::vector<XWindow> x_windows_titled(const std::string& title) {
  std::vector<XWindow> out;
  each_titled(title, [&](Display*, const XWindow& w) { out.push_back(w); });
  return out;
}

bool x_window_viewable(const std::string& title) {
  for (const auto& w : x_windows_titled(title))
    if (w.viewable) return true;
  return false;
}

// Asks the owning programs to close their windows and does not wait. The count is of messages
// sent, not of windows gone, so a caller must still wait for them to disappear.
int x_close_windows(const std::string& title) {
  int sent = 0;
  each_titled(title, [&](Display* d, const XWindow& w) {
    if (!w.viewable) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w.id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, whatever events that client selected.
    XSendEvent(d, w.id, False, NoEventMask, &e);
    XFlush(d);
    ++sent;
  });
  return sent;
}

}  // namespace velmorin::test

namespace velmorin::test {

namespace {

std::optional<XWindow> viewable_titled(Display* d, const std::string& title) {
  std::optional<XWindow> found;
  walk(d, DefaultRootWindow(d), [&](Window w) {
    // The walk cannot be stopped early, so once there is a match the remaining visits return at
    // once. A hidden window with the same title is passed over in favour of a later visible one.
    if (found || title_of(d, w) != title) return;
    if (shows(d, w)) found = XWindow{w, title, true};
  });
  return found;
}

// The child of the root that holds `w` (its frame under a window manager).
Window top_of(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (;;) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return w;
    if (kids) XFree(kids);
    // A client inside a frame inside the root yields the frame; an unframed window yields itself.
    // The root has parent 0 and ends the climb too.
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

std::optional<XBox> geometry_of(Display* d, Window w) {
  Window root = 0, child = 0;
  int x = 0, y = 0, sx = 0, sy = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  // XGetGeometry gives a position relative to the parent, which may be a frame, so the origin is
  // translated to the root: a client at (1, 20) in a borderless frame at (100, 50) comes out at
  // (101, 70).
  if (!XTranslateCoordinates(d, w, root, 0, 0, &sx, &sy, &child)) return std::nullopt;
  return XBox{sx, sy, static_cast<int>(width), static_cast<int>(height)};
}

template <class F>
auto with_display(F f) -> decltype(f(static_cast<Display*>(nullptr))) {
  // Without a display the result is the empty value of whatever `f` returns: no box, false, an
  // empty string. `f` has to return something, which is why callbacks run for their effect alone
  // return 0. Their early returns still lead through close_walking.
  Display* d = open_walking();
  if (!d) return {};
  auto r = f(d);
  close_walking(d);
  return r;
}

}  // namespace

std::optional<XBox> x_geometry(const std::string& title) {
  return with_display([&](Display* d) -> std::optional<XBox> {
    auto w = viewable_titled(d, title);
    if (!w) return std::nullopt;
    return geometry_of(d, w->id);
  });
}

std::optional<XBox> x_geometry_of(unsigned long id) {
  return with_display([&](Display* d) -> std::optional<XBox> {
    XWindowAttributes a{};
    // Goes by the map state alone, so a window cut to nothing by its shape still has a box here,
    // while x_geometry finds none.
    if (!XGetWindowAttributes(d, id, &a) || a.map_state != IsViewable) return std::nullopt;
    return geometry_of(d, id);
  });
}

std::string x_focus_title() {
  return with_display([](Display* d) -> std::string {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // The focus may be None or PointerRoot, the values 0 and 1, which are not windows and end the
    // loop at once. Focus often lies on an untitled child, so the climb goes on to the nearest
    // titled ancestor below the root.
    for (Window w = focus; w > PointerRoot && w != DefaultRootWindow(d);) {
      if (auto t = title_of(d, w); !t.empty()) return t;
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return "";
      if (kids) XFree(kids);
      w = parent;
    }
    return "";
  });
}

std::string x_active_title() {
  return with_display([](Display* d) -> std::string {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0,
                           1, False, XA_WINDOW, &type, &format, &n, &after, &data) != Success ||
        !data)
      return "";
    // Xlib hands out 32-bit property items as longs, so the data is read as a Window and not as a
    // 32-bit integer. Zero stands for no active window.
    Window active = n == 1 ? *reinterpret_cast<Window*>(data) : 0;
    XFree(data);
    return active ? title_of(d, active) : "";
  });
}

std::vector<XBox> x_shape_rects(const std::string& title, XShapeKind kind) {
  return with_display([&](Display* d) {
    std::vector<XBox> out;
    auto w = viewable_titled(d, title);
    if (!w) return out;
    int n = 0, ordering = 0;
    // The rectangles are relative to the window, not the screen. A window with no shape set gives
    // one rectangle covering it; an empty shape gives none, as does a title with no viewable
    // window.
    XRectangle* rects = XShapeGetRectangles(
        d, w->id, kind == XShapeKind::Input ? ShapeInput : ShapeBounding, &n, &ordering);
    for (int i = 0; i < n; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects) XFree(rects);
    return out;
  });
}

bool x_shape_holds(const std::string& title, XShapeKind kind, int x, int y) {
  // The right and bottom edges are outside: a rectangle at x 10 with width 5 holds 10 to 14.
  for (const auto& r : x_shape_rects(title, kind))
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

// True as soon as one window of that title has a bounding shape set, even one that is not mapped
// or whose shape covers it whole. A clip shape does not count.
bool x_window_cut(const std::string& title) {
  bool cut = false;
  each_titled(title, [&](Display* d, const XWindow& w) {
    Bool bounding = False, clip = False;
    int x = 0, y = 0, cx = 0, cy = 0;
    unsigned width = 0, height = 0, cw = 0, ch = 0;
    if (XShapeQueryExtents(d, w.id, &bounding, &x, &y, &width, &height, &clip, &cx, &cy, &cw, &ch))
      cut = cut || bounding;
  });
  return cut;
}

bool x_stacked_above(const std::string& upper, const std::string& lower) {
  return with_display([&](Display* d) {
    auto u = viewable_titled(d, upper);
    auto l = viewable_titled(d, lower);
    if (!u || !l) return false;
    // Only siblings have a stacking order, so each window is replaced by the root's child that
    // holds it. If both lie in the same one, the indices are equal and the answer is false.
    Window top_u = top_of(d, u->id), top_l = top_of(d, l->id);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return false;
    int at_u = -1, at_l = -1;  // bottom first
    for (unsigned i = 0; i < n; ++i) {
      if (kids[i] == top_u) at_u = static_cast<int>(i);
      if (kids[i] == top_l) at_l = static_cast<int>(i);
    }
    if (kids) XFree(kids);
    return at_u >= 0 && at_l >= 0 && at_u > at_l;
  });
}

void x_make_fullscreen(const std::string& title) {
  with_display([&](Display* d) {
    auto w = viewable_titled(d, title);
    if (!w) return 0;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w->id;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 2;  // as a pager asks
    // Sent to the root with the substructure masks, so it reaches the window manager and not the
    // program that owns the window. Nothing waits for the change to happen.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    return 0;
  });
}

void x_drag(int x, int y, int to_x, int to_y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // Gives the program under test 30 ms to react to each step, so that it sees a press, separate
  // motions and a release instead of one burst.
  auto pause = [d] {
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  pause();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  pause();
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplying before dividing makes the last step land exactly on the target: from 0 to 100
    // the pointer passes 12, 25, 37, 50, 62, 75, 87 and 100.
    XTestFakeMotionEvent(d, -1, x + (to_x - x) * i / kSteps, y + (to_y - y) * i / kSteps, CurrentTime);
    pause();
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// A failed read gives 0 as well, the same as black; x_screen_pixels tells the two apart by an
// empty result.
std::uint32_t x_screen_pixel(int x, int y) {
  auto p = x_screen_pixels({x, y, 1, 1});
  return p.empty() ? 0 : p[0];
}

std::vector<std::uint32_t> x_screen_pixels(const XBox& box) {
  return with_display([&](Display* d) -> std::vector<std::uint32_t> {
    // The box must lie wholly on the screen, or the server refuses the request and the result is
    // empty. Reading from the root includes the windows shown on it.
    XImage* image = XGetImage(d, DefaultRootWindow(d), box.x, box.y, static_cast<unsigned>(box.width),
                              static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height));
    // Rows run from the top, so pixel (x, y) of the box is entry y * width + x: with width 10, (3,
    // 2) is entry 23.
    for (int y = 0; y < box.height; ++y)
      for (int x = 0; x < box.width; ++x)
        out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
    XDestroyImage(image);
    return out;
  });
}

std::unique_ptr<XBackdrop> XBackdrop::open(std::uint32_t rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  // Keeps a window manager from framing or placing the backdrop.
  a.override_redirect = True;
  a.background_pixel = rgb;  // the test server's 24-bit TrueColor visual
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0,
                           static_cast<unsigned>(DisplayWidth(d, screen)),
                           static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(d, w);
  XLowerWindow(d, w);
  XSync(d, False);
  std::unique_ptr<XBackdrop> b(new XBackdrop());
  // The connection is kept because the server destroys a client's windows when it disconnects.
  b->display_ = d;
  b->window_ = w;
  return b;
}

XBackdrop::~XBackdrop() {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

std::vector<XWindow> x_windows_transient_for(unsigned long owner) {
  std::vector<XWindow> out;
  Display* d = open_walking();
  if (!d) return out;
  walk(d, DefaultRootWindow(d), [&](Window w) {
    Window to = 0;
    if (!XGetTransientForHint(d, w, &to) || to != owner) return;
    XWindowAttributes a{};
    // Judged by the map state alone, without the shape test that x_windows_titled applies.
    bool viewable = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    out.push_back(XWindow{w, title_of(d, w), viewable});
  });
  close_walking(d);
  return out;
}

std::vector<XWindow> x_windows_typed(const std::string& type) {
  std::vector<XWindow> out;
  Display* d = open_walking();
  if (!d) return out;
  const Atom property = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  // An unknown type name is simply created as an atom, so it matches no window instead of failing.
  const Atom wanted = XInternAtom(d, type.c_str(), False);
  walk(d, DefaultRootWindow(d), [&](Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool typed = false;
    if (XGetWindowProperty(d, w, property, 0, 16, False, XA_ATOM, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      // The property is a list, and a match at any place among the first 16 entries counts, not
      // just the preferred type at the front.
      typed = std::find(atoms, atoms + n, wanted) != atoms + n;
    }
    if (data) XFree(data);
    if (!typed) return;
    XWindowAttributes a{};
    bool viewable = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    out.push_back(XWindow{w, title_of(d, w), viewable});
  });
  close_walking(d);
  return out;
}

std::vector<std::string> x_window_state(unsigned long id) {
  return with_display([&](Display* d) -> std::vector<std::string> {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // No state set, a vanished window and a missing display all give an empty list.
    if (XGetWindowProperty(d, id, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        if (char* name = XGetAtomName(d, atoms[i])) {
          out.emplace_back(name);
          XFree(name);
        }
      }
    }
    if (data) XFree(data);
    return out;
  });
}

void x_click(int x, int y) {
  with_display([&](Display* d) {
    // A button event happens wherever the pointer is, so the motion goes first. The three are sent
    // without pauses, and the sync in close_walking makes sure the server has taken them before
    // this returns.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    return 0;
  });
}

XPixels x_pixels(unsigned long id) {
  auto box = with_display([&](Display* d) -> std::optional<XBox> {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, id, &a) || a.map_state != IsViewable) return std::nullopt;
    auto g = geometry_of(d, id);
    if (!g) return std::nullopt;
    // The part on the screen only: the screen's pixels cannot be read past its edges.
    const int screen = DefaultScreen(d);
    // The far edges are worked out before the origin is clamped, as they depend on it: a window at
    // x -20 with width 100 gives right 80, then x 0 and width 80.
    const int right = std::min(g->x + g->width, DisplayWidth(d, screen));
    const int bottom = std::min(g->y + g->height, DisplayHeight(d, screen));
    g->x = std::max(g->x, 0);
    g->y = std::max(g->y, 0);
    if (right <= g->x || bottom <= g->y) return std::nullopt;
    return XBox{g->x, g->y, right - g->x, bottom - g->y};
  });
  if (!box) return {};
  // These are screen pixels, so anything lying over the window is in them. They are read on a
  // second connection, after the box was measured.
  XPixels out{box->width, box->height, x_screen_pixels(*box)};
  if (out.rgb.empty()) return {};
  return out;
}

bool x_composited() {
  return with_display([](Display* d) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    // By convention a compositing manager owns this per-screen selection while it runs, so having
    // an owner is the sign of one.
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
  });
}

XPixels x_window_own_pixels(const std::string& title) {
  return with_display([&](Display* d) -> XPixels {
    auto w = viewable_titled(d, title);
    if (!w) return {};
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w->id, &a) || a.map_state != IsViewable) return {};
    XImage* image = XGetImage(d, w->id, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return {};
    XPixels out{a.width, a.height, {}};
    out.rgb.reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
    // Only a 32-bit deep window carries alpha in the top byte. For others it is filled in as
    // opaque: 0x00336699 becomes 0xFF336699.
    const std::uint32_t opaque = a.depth == 32 ? 0 : 0xFF000000u;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        out.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) | opaque);
    XDestroyImage(image);
    return out;
  });
}

}  // namespace velmorin::test
