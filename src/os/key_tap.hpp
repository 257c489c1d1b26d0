// The keyboard tap: every key event of the desktop, seen before the program acts on it, in
// macOS terms. Above this layer only macOS key codes and event flags exist; the X server's key
// codes stay inside it.
//
// X reports raw key presses and releases only, without modifier state, so the layer tracks the
// keys held, builds the flag bits, and turns a modifier key going down or up into a
// flags-changed event, as the system's tap does. A raw event cannot be withheld from other
// clients once it has happened: keys are swallowed by passive grabs placed ahead of time on
// exactly the keys the handler names (`TapHandler::swallow`), and what such a grab cannot
// express passes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin::os {

// The event types of the system's tap, with their numbers.
enum class KeyEventType : std::uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// Event flag bits as the system's events carry them.
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

struct KeyEvent {
  KeyEventType type = KeyEventType::KeyDown;
  std::uint32_t code = 0;   // macOS virtual key code
  std::uint64_t flags = 0;  // modifier flag bits after this event
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class TapVerdict { Pass, Swallow };

// How long the tap waits, with no key event, before it asks again which keys to swallow: a
// dictation started from elsewhere grabs Escape within this.
inline constexpr std::chrono::milliseconds kSwallowRecheck{50};

// The keys to withhold from other applications from now on, by macOS key code.
struct Swallow {
  bool every_key = false;
  std::vector<std::uint32_t> codes;
  friend bool operator==(const Swallow&, const Swallow&) = default;
};

class TapHandler {
 public:
  virtual ~TapHandler() = default;
  // One event, on the tap's thread, in order. The verdict is what the program would do with
  // the event; the X tap can no longer withhold it (see `swallow`).
  virtual TapVerdict on_event(const KeyEvent& event) = 0;
  // Asked on the tap's thread after every event and at least every `kSwallowRecheck`.
  virtual Swallow swallow() = 0;
};

class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // Prepares the loop's wake-up (the run-loop source of the system's tap).
  virtual Result<void> attach() = 0;
  // Delivers events to `handler` on the calling thread until `stop`.
  virtual void run(TapHandler& handler) = 0;
  // Listens again after the tap was disabled.
  virtual void enable() = 0;
  // From any thread: `run` returns soon after. Grabs are released.
  virtual void stop() = 0;
};

using KeyTapFactory = UniqueFunction<Result<std::shared_ptr<KeyTap>>()>;

// The tap over the X display named by $DISPLAY: raw key events of every keyboard on the root
// window (XInput 2.2). Fails when there is no display or it lacks XInput2 or XTest.
Result<std::shared_ptr<KeyTap>> create_key_tap();

// --- translation, shared by every source ---

// Keys that the macOS key codes do not name get a code of their own above this, never 0.
inline constexpr std::uint32_t kUnknownKeyBase = 0x10000;

// The macOS key code of an X key code (the evdev numbering of X servers on Linux).
std::uint32_t mac_code_of_x(unsigned x_keycode);
// The X key code of a macOS key code, when some X key has it.
std::optional<unsigned> x_code_of_mac(std::uint32_t code);
// The flag bit a modifier key sets while it is down; 0 for other keys.
std::uint64_t modifier_flag_of(std::uint32_t code);

// Raw presses and releases in, the system's events out: keeps the keys held and the flags.
class KeyState {
 public:
  // Nothing for a modifier key already down (modifiers do not repeat); a flags-changed event
  // for a modifier key; a key-down or key-up for any other key, a repeat included.
  std::optional<KeyEvent> transition(std::uint32_t code, bool down);
  std::uint64_t flags() const;
  bool held(std::uint32_t code) const;
  void clear() { held_.clear(); }

 private:
  std::vector<std::uint32_t> held_;
};

}  // namespace velmorin::os
