// Keys on the test X server: injected with XTest by explicit X key code (the evdev numbering),
// and a witness window of another client that holds the focus and records what reaches it.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace velmorin::test {

// X key codes the tests press.
namespace xkey {
inline constexpr unsigned kEscape = 9, kControlL = 37, kK = 45, kShiftL = 50, kShiftR = 62,
                          kAltL = 64, kF5 = 71, kF12 = 96, kScrollLock = 78, kControlR = 105,
                          kAltR = 108, kD = 40;
}

class XKeyboard {
 public:
  static Result<std::unique_ptr<XKeyboard>> open();
  ~XKeyboard();
  void key(unsigned x_keycode, bool down);
  void tap(unsigned x_keycode) {
    key(x_keycode, true);
    key(x_keycode, false);
  }

 private:
  XKeyboard() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class XWitness {
 public:
  struct Key {
    unsigned keycode;
    bool down;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Maps a window and gives it the input focus.
  static Result<std::unique_ptr<XWitness>> open();
  ~XWitness();
  // Every key event that has reached the window, waiting until `until` has come (or a few
  // seconds pass).
  std::vector<Key> keys_until(Key until);

 private:
  XWitness() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::test
