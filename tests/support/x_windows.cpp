#include "support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace velmorin::test {

namespace {

void walk(Display* d, Window w, const std::function<void(Window)>& f) {
  f(w);
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) walk(d, kids[i], f);
  if (kids) XFree(kids);
}

std::string title_of(Display* d, Window w) {
  XTextProperty p{};
  std::string out;
  if (XGetWMName(d, w, &p) && p.value) {
    out.assign(reinterpret_cast<const char*>(p.value), p.nitems);
    XFree(p.value);
  }
  return out;
}

// A window can go while the tree is walked; Xlib's default handler would end the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

template <class F>
void each_titled(const std::string& title, F f) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  auto previous = XSetErrorHandler(ignore_x_error);
  walk(d, DefaultRootWindow(d), [&](Window w) {
    if (title_of(d, w) != title) return;
    XWindowAttributes a{};
    bool viewable = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    f(d, XWindow{w, title, viewable});
  });
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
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
    XSendEvent(d, w.id, False, NoEventMask, &e);
    XFlush(d);
    ++sent;
  });
  return sent;
}

}  // namespace velmorin::test
