/*
 * Two independent clients of the test X server: one injects key events through XTest, the other
 * owns a focused window and collects the presses and releases delivered to it. Each keeps its
 * connection until it is destroyed. The witness has to be open before keys are pressed, and its
 * waits poll in slices of 20 ms for up to five seconds.
 */
#include "support/x_keyboard.hpp"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <utility>

namespace velmorin::test {

namespace {
constexpr auto kTestWait = std::chrono::seconds(5);
}

struct XKeyboard::Impl {
  Display* d = nullptr;
};

Result<std::unique_ptr<XKeyboard>> XKeyboard::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Error("no X display for the test keyboard");
  int ignored = 0;
  if (!XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored)) {
    XCloseDisplay(d);
    return Error("the X display has no XTest");
  }
  std::unique_ptr<XKeyboard> k(new XKeyboard);
  k->impl_ = std::make_unique<Impl>();
  k->impl_->d = d;
  return k;
}

XKeyboard::~XKeyboard() {
  if (impl_ && impl_->d) XCloseDisplay(impl_->d);
}

void XKeyboard::key(unsigned x_keycode, bool down) {
  XTestFakeKeyEvent(impl_->d, x_keycode, down ? True : False, CurrentTime);
  XSync(impl_->d, False);
}

struct XWitness::Impl {
  Display* d = nullptr;
  Window w = 0;
  std::vector<Key> seen;
};

Result<std::unique_ptr<XWitness>> XWitness::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Error("no X display for the witness window");
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, w);
  auto deadline = std::chrono::steady_clock::now() + kTestWait;
  for (;;) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d, w, MapNotify, &ev)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(d);
      return Error("the witness window was never mapped");
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 20);
  }
  // The server refuses focus to a window that is not viewable, hence the wait for MapNotify above.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::unique_ptr<XWitness> x(new XWitness);
  x->impl_ = std::make_unique<Impl>();
  x->impl_->d = d;
  x->impl_->w = w;
  return x;
}

XWitness::~XWitness() {
  if (impl_ && impl_->d) XCloseDisplay(impl_->d);
}

std::vector<XWitness::Key> XWitness::keys_until(Key until) {
  Display* d = impl_->d;
  auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (std::find(impl_->seen.begin(), impl_->seen.end(), until) == impl_->seen.end() &&
         std::chrono::steady_clock::now() < deadline) {
    // Events may already sit in Xlib's own queue, where poll on the socket cannot see them, so the
    // queue is drained before each sleep.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease)
        impl_->seen.push_back({ev.xkey.keycode, ev.type == KeyPress});
    }
    if (std::find(impl_->seen.begin(), impl_->seen.end(), until) != impl_->seen.end()) break;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 20);
  }
  // Hands over the record and leaves it empty, so the next call reports later keys only. After a
  // timeout the result lacks `until`.
  return std::exchange(impl_->seen, {});
}

}  // namespace velmorin::test
