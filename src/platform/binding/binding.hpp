// The process-wide hotkey binding and the recording of a new hotkey chord. The keyboard tap asks
// `classify` about every key event; everything here runs inside the tap's callback and never
// waits: short lock holds and scans of a few entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/function.hpp"
#include "base/guarded.hpp"

namespace velmorin::platform::binding {

// One key event packed as the tap hands it over: bits 0-31 the key code, 32-39 the modifier mask
// of the event's flags (1 Shift, 2 Control, 4 Option, 8 Command), 40-47 the key's own modifier
// bit, bit 48 set for a key going down.
struct KeyEvent {
  std::uint64_t bits = 0;

  static constexpr KeyEvent make(std::uint32_t code, std::uint8_t mods, std::uint8_t own,
                                 bool down) {
    return {std::uint64_t{code} | std::uint64_t{mods} << 32 | std::uint64_t{own} << 40 |
            (down ? std::uint64_t{1} << 48 : 0)};
  }
  constexpr std::uint32_t code() const { return static_cast<std::uint32_t>(bits); }
  constexpr std::uint8_t mods() const { return static_cast<std::uint8_t>(bits >> 32); }
  constexpr std::uint8_t own() const { return static_cast<std::uint8_t>(bits >> 40); }
  constexpr bool down() const { return (bits >> 48 & 1) != 0; }
};

enum class KeyVerdict : std::uint8_t { Release = 0, Press = 1, Pass = 2, Swallow = 4 };

// Escape, the key that cancels a recording.
inline constexpr std::uint32_t kEscape = 53;

// "No key": a value no key has. 0 is the A key's code, and the layer's codes for keys the
// catalogue does not name stay far below this.
inline constexpr std::uint32_t kNoKey = 0xFFFFFFFF;

// The binding: the hotkey's key code (none until first armed), the modifiers that must be held
// with it exactly (compared by the low byte), and whether it was reported pressed and not
// released.
inline std::atomic<std::uint32_t> TARGET{kNoKey};
inline std::atomic<std::uint32_t> TARGET_MODIFIERS{0};
inline std::atomic<bool> ARMED{false};
// The key whose press was reported and whose release has not come (kNoKey: none). A rebinding
// while it is down leaves it, so that the release of the old key still ends the hold.
inline std::atomic<std::uint32_t> HELD{kNoKey};
// A hotkey recording is running.
inline std::atomic<bool> CAPTURING{false};

struct ChordKey {
  std::uint32_t code;
  std::uint8_t own;  // the key's own modifier bit
  friend bool operator==(const ChordKey&, const ChordKey&) = default;
};
using OnCaptured = UniqueFunction<void(std::uint32_t code, std::uint8_t mask)>;

// The keys pressed so far in the running recording, in press order.
extern Guarded<std::vector<ChordKey>> CHORD;
// Keys still down when a recording ended: the next release of each is swallowed.
extern Guarded<std::vector<std::uint32_t>> PENDING_UP;
// Who receives the recorded chord.
extern Guarded<std::optional<OnCaptured>> ON_CAPTURED;

// Decides one key event; `cancel` is the key that cancels a recording (Escape).
// Call it for every key release the tap sees, modifier releases (flags changes) included, even
// when the key is not the hotkey: a release consumes its entry in PENDING_UP.
KeyVerdict classify(KeyEvent event, std::uint32_t cancel);

// Starts a recording; a callback still stored is dropped uncalled.
void begin_capture(OnCaptured callback);
// Drops the callback uncalled and ends the recording; whether one was running.
bool cancel_capture();
// Ends a recording with `chord` (not empty); `released` is the chord key whose release ended it.
void commit(const std::vector<ChordKey>& chord, std::optional<std::uint32_t> released,
            std::uint8_t mods);

// Every writer of the binding goes through here. A binding that already holds this key and mask
// is left as it is, `ARMED` included, so a re-arm during a hold keeps its release a release.
void arm(std::uint32_t code, std::uint32_t mask);
// Whether the hotkey setting's key can be listened for here: a catalogue row has the name `id`
// and this keyboard reports its key (no X server reports Fn; a Mac's setting can bring it).
bool available(std::string_view id);

// What the hotkey setting is listened for by: the named key with the mask of the modifier
// names, or, when it is not `available`, the fallback key alone.
struct Listened {
  std::uint32_t code;
  std::uint32_t mask;
};
Listened listened(std::string_view id, std::span<const std::string> modifiers);

// Arms the hotkey setting as `listened` gives it. The first time a key is found unavailable
// the log says which key is listened for instead.
void arm_hotkey(const std::string& id, std::span<const std::string> modifiers);

}  // namespace velmorin::platform::binding
