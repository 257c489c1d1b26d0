/*
 * Takes a passive key grab on a connection of its own and holds it for as long as the returned
 * object lives; closing the connection is what gives the key back.
 */
#include "support/x_grab.hpp"

#include <X11/Xlib.h>

#include "os/x11_errors.hpp"

namespace velmorin::test {

namespace {

int drop(Display*, XErrorEvent*) { return 0; }

}  // namespace

ForeignErrorHandler::ForeignErrorHandler()
    : previous_(reinterpret_cast<void*>(XSetErrorHandler(drop))) {}

ForeignErrorHandler::~ForeignErrorHandler() {
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

struct XKeyGrab::Impl {
  Display* d = nullptr;
};

Result<std::unique_ptr<XKeyGrab>> XKeyGrab::hold(unsigned x_keycode, unsigned modifiers) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Error("no X display for the key grab");
  os::keep_errors(d);
  XGrabKey(d, static_cast<int>(x_keycode), modifiers, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  // A grab request has no reply, so a refusal comes later as an X error; this round trip brings it
  // in before take_error looks.
  XSync(d, False);
  if (os::take_error(d) != 0) {
    os::forget_errors(d);
    XCloseDisplay(d);
    return Error("another client holds that key already");
  }
  std::unique_ptr<XKeyGrab> g(new XKeyGrab);
  g->impl_ = std::make_unique<Impl>();
  g->impl_->d = d;
  return g;
}

XKeyGrab::~XKeyGrab() {
  if (!impl_ || !impl_->d) return;
  os::forget_errors(impl_->d);
  XCloseDisplay(impl_->d);
}

}  // namespace velmorin::test
