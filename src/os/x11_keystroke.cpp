// The paste keystroke through XTest on a display connection of its own.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <optional>

#include "os/keystroke.hpp"
#include "os/x11_errors.hpp"

namespace velmorin::os {

namespace {

// Deeper than any toolkit nests the window that takes the focus inside its top-level one.
constexpr int kMaxDepth = 64;

class XKeystroke final : public Keystroke {
 public:
  ~XKeystroke() override {
    if (!d_) return;
    forget_errors(d_);
    XCloseDisplay(d_);
  }

  Result<void> open() override {
    std::lock_guard lock(m_);
    if (d_) return ok();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return Error("no X display could be opened");
    int ignored = 0;
    if (!XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored)) {
      XCloseDisplay(d);
      return Error("the X display has no XTest extension");
    }
    // A window named by the window manager can be gone by the time it is asked about.
    keep_errors(d);
    active_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d, "_NET_WM_PID", False);
    d_ = d;
    return ok();
  }

  Result<Sent> send_paste(std::int64_t target) override {
    std::lock_guard lock(m_);
    if (!d_) return Error("no X display is open");
    // The key codes of the current layout: the user may have remapped the keyboard since.
    KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d_, XK_v);
    if (control == 0) return Error("no key of the keyboard is Control");
    if (v == 0) return Error("no key of the current layout types v");
    if (target == 0) {
      VTRY(type(control, v));
      return Sent{};
    }

    // While the server is grabbed it serves this connection alone: no window manager, no other
    // application can move the focus between the look and the keys. Only this connection's own
    // requests go out until the ungrab, so nothing here waits for another client.
    XGrabServer(d_);
    struct Ungrab {
      Display* d;
      ~Ungrab() {
        XUngrabServer(d);
        XFlush(d);
        (void)take_error(d);
      }
    } ungrab{d_};
    const std::int64_t front = active_pid();
    const std::int64_t keyboard = focus_pid();
    (void)take_error(d_);  // a window asked about that had gone
    if (front != target || keyboard != target) return Sent{false, front != target ? front : keyboard};
    VTRY(type(control, v));
    return Sent{};
  }

 private:
  // The keys, and a round trip: the server has delivered them when it returns.
  Result<void> type(KeyCode control, KeyCode v) {
    bool pressed = XTestFakeKeyEvent(d_, control, True, CurrentTime) != 0;
    pressed = pressed && XTestFakeKeyEvent(d_, v, True, CurrentTime) != 0;
    // Released whatever happened above, so that no key stays down on the desktop.
    bool released = XTestFakeKeyEvent(d_, v, False, CurrentTime) != 0;
    released = XTestFakeKeyEvent(d_, control, False, CurrentTime) != 0 && released;
    XSync(d_, False);
    const bool refused = take_error(d_) != 0;
    if (!pressed || !released || refused) return Error("the X server did not take the key events");
    return ok();
  }

  // A property of `w` holding one 32-bit item of `type`; none when it holds anything else.
  std::optional<unsigned long> card32(Window w, Atom property, Atom type) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Xlib hands 32-bit items over as longs.
    if (XGetWindowProperty(d_, w, property, 0, 1, False, type, &got, &format, &n, &after, &data) ==
            Success &&
        data && got == type && format == 32 && n == 1)
      value = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return value;
  }

  std::optional<std::int64_t> pid_of(Window w) {
    if (auto pid = card32(w, pid_, XA_CARDINAL)) return static_cast<std::int64_t>(*pid);
    return std::nullopt;
  }

  // The pid of the application of `_NET_ACTIVE_WINDOW`; 0 when none.
  std::int64_t active_pid() {
    const Window active = card32(DefaultRootWindow(d_), active_, XA_WINDOW).value_or(None);
    if (active == None) return 0;
    return pid_of(active).value_or(0);
  }

  // The pid of the application owning the window with the input focus: the nearest window, from
  // the focus up, that names one; 0 when none does or the focus is on no window.
  std::int64_t focus_pid() {
    Window w = None;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    const Window root = DefaultRootWindow(d_);
    for (int depth = 0; depth < kMaxDepth && w != None && w != PointerRoot && w != root; ++depth) {
      if (auto pid = pid_of(w)) return *pid;
      Window root_return = None, parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d_, w, &root_return, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      w = parent;
    }
    return 0;
  }

  std::mutex m_;
  Display* d_ = nullptr;
  Atom active_ = None;
  Atom pid_ = None;
};

}  // namespace

std::shared_ptr<Keystroke> create_keystroke() { return std::make_shared<XKeystroke>(); }

}  // namespace velmorin::os
