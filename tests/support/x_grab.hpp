// Another X client holding a passive grab of one key with one modifier combination on the root
// window, as a window manager holds its bindings (Alt+Escape).
#pragma once

#include <memory>

#include "base/result.hpp"

namespace velmorin::test {

inline constexpr unsigned kAltModifier = 1u << 3;  // Mod1

class XKeyGrab {
 public:
  static Result<std::unique_ptr<XKeyGrab>> hold(unsigned x_keycode, unsigned modifiers);
  ~XKeyGrab();

 private:
  XKeyGrab() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's Xlib error handler replaced by one that drops every error, as a toolkit's
// stands in while it traps its own errors; the one before comes back at the end.
class ForeignErrorHandler {
 public:
  ForeignErrorHandler();
  ~ForeignErrorHandler();
  ForeignErrorHandler(const ForeignErrorHandler&) = delete;
  ForeignErrorHandler& operator=(const ForeignErrorHandler&) = delete;

 private:
  void* previous_;
};

}  // namespace velmorin::test
