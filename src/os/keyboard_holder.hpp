// Who has the keyboard on the X server, and handing it on: the window manager's active window
// (`_NET_ACTIVE_WINDOW`) and the X input focus. Any thread; an X connection of its own, whose
// errors come back as values.
#pragma once

#include <cstdint>

namespace velmorin::os {

struct KeyboardHolder {
  std::uint32_t active = 0;  // the window manager's active window; 0: none, or no window manager
  std::uint32_t focus = 0;   // the X input focus; 0: none, 1: the window under the pointer
};

KeyboardHolder keyboard_holder();
// Whether the X input focus is on `window` or one of its descendants.
bool focus_within(std::uint32_t window);
// Gives the X input focus to `window` itself (one no window manager looks after).
void focus_window(std::uint32_t window);
// Hands the keyboard back to `holder`: its active window through the window manager (as a pager
// asks, so it is not weighed against the user's recent input), and its focus when no window
// manager keeps one.
void give_keyboard_to(const KeyboardHolder& holder);

}  // namespace velmorin::os
