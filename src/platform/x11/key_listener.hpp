// Module platform::macos of the service's desktop programs, for X11.
// The thread "velmorin-hotkey": it creates the keyboard tap, runs it for the life of the process,
// and decides for every key event whether it belongs to the hotkey, to a hotkey recording, to
// Escape handling, or to nobody.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.hpp"
#include "os/key_tap.hpp"

namespace velmorin::platform::x11 {

inline constexpr std::uint32_t kGlobeCode = 179;
// The modifier flags an event's modifier mask is made of.
inline constexpr std::uint64_t kModifierFlags = 0x1E0000;

struct KeyListener {
  // Each classified press (true) or release (false) of the hotkey.
  std::function<void(bool down)> on_edge;
  // An Escape press while no hotkey recording runs; whether it was used.
  std::function<bool()> on_escape;
  // Another key went down while the hotkey is held: the hotkey is then part of a shortcut.
  std::function<void()> on_other_key;
  // Whether `on_escape` would use an Escape press now. The X tap can only withhold a key by a
  // grab made before it is pressed, so it asks ahead.
  std::function<bool()> uses_escape;
};

// Starts the detached thread "velmorin-hotkey" and returns at once; fails only when the thread
// cannot be started. The tap is made on that thread by `make_tap`, so a missing permission is
// logged there, not reported here. The callbacks run on that thread.
Result<void> spawn_key_listener(KeyListener listener,
                                os::KeyTapFactory make_tap = os::create_key_tap);

// Warns that the system disabled the tap and enables the tap of this thread again.
void re_enable_tap();

// The modifier mask (1 Shift, 2 Control, 4 Option, 8 Command) of an event's flags.
std::uint8_t modifier_mask_of(std::uint64_t flags);

// The tap callback: one per tap thread.
class TapCallback final : public os::TapHandler {
 public:
  explicit TapCallback(KeyListener listener) : l_(std::move(listener)) {}
  os::TapVerdict on_event(const os::KeyEvent& event) override;
  os::Swallow swallow() override;

 private:
  os::TapVerdict key(const os::KeyEvent& event);
  os::TapVerdict flags_changed(const os::KeyEvent& event);
  // A key other than the hotkey went down: tells `on_other_key` while the hotkey is held.
  void other_key(std::uint32_t code);

  KeyListener l_;
  // Modifier keys held, as learned from flags-changed events, in the order they went down.
  std::vector<std::uint32_t> held_keys_;
};

}  // namespace velmorin::platform::x11
