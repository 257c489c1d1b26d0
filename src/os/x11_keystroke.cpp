// The paste keystroke through XTest on a display connection of its own.

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <mutex>

#include "os/keystroke.hpp"

namespace velmorin::os {

namespace {

class XKeystroke final : public Keystroke {
 public:
  ~XKeystroke() override {
    if (d_) XCloseDisplay(d_);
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
    d_ = d;
    return ok();
  }

  Result<void> send_paste() override {
    std::lock_guard lock(m_);
    if (!d_) return Error("no X display is open");
    // The key codes of the current layout: the user may have remapped the keyboard since.
    KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d_, XK_v);
    if (control == 0) return Error("no key of the keyboard is Control");
    if (v == 0) return Error("no key of the current layout types v");
    bool pressed = XTestFakeKeyEvent(d_, control, True, CurrentTime) != 0;
    pressed = pressed && XTestFakeKeyEvent(d_, v, True, CurrentTime) != 0;
    // Released whatever happened above, so that no key stays down on the desktop.
    bool released = XTestFakeKeyEvent(d_, v, False, CurrentTime) != 0;
    released = XTestFakeKeyEvent(d_, control, False, CurrentTime) != 0 && released;
    XSync(d_, False);
    if (!pressed || !released) return Error("the X server did not take the key events");
    return ok();
  }

 private:
  std::mutex m_;
  Display* d_ = nullptr;
};

}  // namespace

std::shared_ptr<Keystroke> create_keystroke() { return std::make_shared<XKeystroke>(); }

}  // namespace velmorin::os
