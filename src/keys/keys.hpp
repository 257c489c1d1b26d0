// The keys that can be bound as the dictation hotkey, and the four modifier names the settings
// use. Everything here is a plain table: no state, no lock, nothing allocated but results, so
// the keyboard tap's callback may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin::keys {

struct Key {
  std::string_view name;   // the settings' key id ("KeyK", "Digit1", "Fn")
  std::string_view label;  // what the user is shown
  std::uint64_t flag;      // modifier keys: the event-flag bit set while held; else 0
  std::uint32_t code;      // macOS virtual key code
  bool types_text;         // pressing it alone types or edits text
};

inline constexpr std::size_t kCount = 110;
// The table, in its fixed order; lookups take the first match.
extern const std::array<Key, kCount> CATALOGUE;

// The Fn key: keyboards handle it in their firmware, so an X server never reports it.
inline constexpr std::string_view kFnName = "Fn";
inline constexpr std::uint32_t kFnCode = 63;
// The default hotkey and the key a name that no row has falls back to: Right Control, which
// every PC keyboard's X server reports and which types nothing held alone.
inline constexpr std::string_view kFallbackName = "ControlRight";
inline constexpr std::uint32_t kFallbackCode = 62;

// A modifier mask: the OR of 1 Shift, 2 Control, 4 Alt, 8 Super.
using Mask = std::uint8_t;

struct Modifier {
  std::string_view name;
  Mask bit;
};
inline constexpr std::array<Modifier, 4> MODIFIERS{{{"ctrl", 2}, {"alt", 4}, {"shift", 1}, {"meta", 8}}};

// The row named exactly `name` (case-sensitive), or null.
const Key* find(std::string_view name);
// The first row with this macOS key code, or null.
const Key* find_code(std::uint32_t code);

// The OR of the bits of the names that are a modifier name ignoring ASCII case; others ignored.
Mask modifier_mask(std::span<const std::string> names);
// The names of the bits set in `mask`, in MODIFIERS order.
std::vector<std::string> modifier_names(Mask mask);
// The key's own modifier bit: 1, 2, 4 or 8 for the left and right Shift, Control, Alt and
// Super keys; 0 for every other name, Fn and Caps Lock included.
Mask modifier_bit_of(std::string_view name);
// "Ctrl + Alt + K": the words of the mask's bits in MODIFIERS order, then the label of the
// row named `name` (or `name` itself), joined by " + ".
std::string describe(std::string_view name, Mask mask);
// Every row, in order, whose own modifier bit is 0, as (name, label).
std::vector<std::pair<std::string_view, std::string_view>> chord_keys();

}  // namespace velmorin::keys
