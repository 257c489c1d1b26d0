/*
 * Looks up bindable keys in one compile-time table and converts between modifier names, mask bits
 * and display text. The rows are checked while compiling and then exposed as CATALOGUE, which both
 * lookups scan from the top. describe builds on find and chord_keys on modifier_bit_of, while
 * modifier_mask and modifier_names undo each other over the four MODIFIERS. Nothing changes at run
 * time, so calls may come in any order and from several threads.
 */
#include "keys/keys.hpp"

namespace velmorin::keys {

namespace {

// Left and right variants of a modifier share one flag bit, as both Shift keys have 0x20000, so
// only the code tells the sides apart. Code 0 is a real key here, KeyA, and cannot serve as a "no
// key" value.
constexpr std::array<Key, kCount> kRows{{
    {"Fn", "Fn (globe)", 0x800000, 63, false},
    {"ControlLeft", "Left Control", 0x40000, 59, false},
    {"ControlRight", "Right Control", 0x40000, 62, false},
    {"ShiftLeft", "Left Shift", 0x20000, 56, false},
    {"ShiftRight", "Right Shift", 0x20000, 60, false},
    {"AltLeft", "Left Alt", 0x80000, 58, false},
    {"AltRight", "Right Alt", 0x80000, 61, false},
    {"MetaLeft", "Left Super", 0x100000, 55, false},
    {"MetaRight", "Right Super", 0x100000, 54, false},
    {"CapsLock", "Caps Lock", 0x10000, 57, false},
    {"F1", "F1", 0, 122, false},
    {"F2", "F2", 0, 120, false},
    {"F3", "F3", 0, 99, false},
    {"F4", "F4", 0, 118, false},
    {"F5", "F5", 0, 96, false},
    {"F6", "F6", 0, 97, false},
    {"F7", "F7", 0, 98, false},
    {"F8", "F8", 0, 100, false},
    {"F9", "F9", 0, 101, false},
    {"F10", "F10", 0, 109, false},
    {"F11", "F11", 0, 103, false},
    {"F12", "F12", 0, 111, false},
    {"F13", "F13", 0, 105, false},
    {"F14", "F14", 0, 107, false},
    {"F15", "F15", 0, 113, false},
    {"F16", "F16", 0, 106, false},
    {"F17", "F17", 0, 64, false},
    {"F18", "F18", 0, 79, false},
    {"F19", "F19", 0, 80, false},
    {"F20", "F20", 0, 90, false},
    {"Home", "Home", 0, 115, false},
    {"End", "End", 0, 119, false},
    {"PageUp", "Page Up", 0, 116, false},
    {"PageDown", "Page Down", 0, 121, false},
    {"ArrowLeft", "Left Arrow", 0, 123, false},
    {"ArrowRight", "Right Arrow", 0, 124, false},
    {"ArrowDown", "Down Arrow", 0, 125, false},
    {"ArrowUp", "Up Arrow", 0, 126, false},
    {"Help", "Help", 0, 114, false},
    {"Delete", "Forward Delete", 0, 117, false},
    {"NumpadClear", "Keypad Clear", 0, 71, false},
    {"NumpadEqual", "Keypad =", 0, 81, false},
    {"NumpadDivide", "Keypad /", 0, 75, false},
    {"NumpadMultiply", "Keypad *", 0, 67, false},
    {"NumpadSubtract", "Keypad -", 0, 78, false},
    {"NumpadAdd", "Keypad +", 0, 69, false},
    {"NumpadEnter", "Keypad Enter", 0, 76, true},
    {"NumpadDecimal", "Keypad .", 0, 65, true},
    {"Numpad0", "Keypad 0", 0, 82, true},
    {"Numpad1", "Keypad 1", 0, 83, true},
    {"Numpad2", "Keypad 2", 0, 84, true},
    {"Numpad3", "Keypad 3", 0, 85, true},
    {"Numpad4", "Keypad 4", 0, 86, true},
    {"Numpad5", "Keypad 5", 0, 87, true},
    {"Numpad6", "Keypad 6", 0, 88, true},
    {"Numpad7", "Keypad 7", 0, 89, true},
    {"Numpad8", "Keypad 8", 0, 91, true},
    {"Numpad9", "Keypad 9", 0, 92, true},
    {"KeyA", "A", 0, 0, true},
    {"KeyB", "B", 0, 11, true},
    {"KeyC", "C", 0, 8, true},
    {"KeyD", "D", 0, 2, true},
    {"KeyE", "E", 0, 14, true},
    {"KeyF", "F", 0, 3, true},
    {"KeyG", "G", 0, 5, true},
    {"KeyH", "H", 0, 4, true},
    {"KeyI", "I", 0, 34, true},
    {"KeyJ", "J", 0, 38, true},
    {"KeyK", "K", 0, 40, true},
    {"KeyL", "L", 0, 37, true},
    {"KeyM", "M", 0, 46, true},
    {"KeyN", "N", 0, 45, true},
    {"KeyO", "O", 0, 31, true},
    {"KeyP", "P", 0, 35, true},
    {"KeyQ", "Q", 0, 12, true},
    {"KeyR", "R", 0, 15, true},
    {"KeyS", "S", 0, 1, true},
    {"KeyT", "T", 0, 17, true},
    {"KeyU", "U", 0, 32, true},
    {"KeyV", "V", 0, 9, true},
    {"KeyW", "W", 0, 13, true},
    {"KeyX", "X", 0, 7, true},
    {"KeyY", "Y", 0, 16, true},
    {"KeyZ", "Z", 0, 6, true},
    {"Digit0", "0", 0, 29, true},
    {"Digit1", "1", 0, 18, true},
    {"Digit2", "2", 0, 19, true},
    {"Digit3", "3", 0, 20, true},
    {"Digit4", "4", 0, 21, true},
    {"Digit5", "5", 0, 23, true},
    {"Digit6", "6", 0, 22, true},
    {"Digit7", "7", 0, 26, true},
    {"Digit8", "8", 0, 28, true},
    {"Digit9", "9", 0, 25, true},
    {"Backquote", "`", 0, 50, true},
    {"Minus", "-", 0, 27, true},
    {"Equal", "=", 0, 24, true},
    {"BracketLeft", "[", 0, 33, true},
    {"BracketRight", "]", 0, 30, true},
    {"Backslash", "\\", 0, 42, true},
    {"Semicolon", ";", 0, 41, true},
    {"Quote", "'", 0, 39, true},
    {"Comma", ",", 0, 43, true},
    {"Period", ".", 0, 47, true},
    {"Slash", "/", 0, 44, true},
    {"IntlBackslash", "Section", 0, 10, true},
    {"Space", "Space", 0, 49, true},
    {"Tab", "Tab", 0, 48, true},
    {"Enter", "Return", 0, 36, true},
    {"Backspace", "Delete", 0, 51, true},
}};

// Compares each row with the ones after it, which covers every pair once. It also catches a table
// shorter than kCount: an unfilled row is zeroed, and its code 0 equals KeyA's.
constexpr bool rows_distinct() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    for (std::size_t j = i + 1; j < kRows.size(); ++j)
      if (kRows[i].name == kRows[j].name || kRows[i].code == kRows[j].code ||
          kRows[i].label == kRows[j].label)
        return false;
  return true;
}
static_assert(rows_distinct(), "no two keys may share a name, a code or a label");
// Ties the header's constants to the rows at index 0 and 2; a row inserted above either one stops
// the build until the index here is changed too.
static_assert(kRows[0].name == kFnName && kRows[0].code == kFnCode);
static_assert(kRows[2].name == kFallbackName && kRows[2].code == kFallbackCode);

// Takes a single bit: a combined mask such as 3 matches no case, so describe passes one modifier's
// bit at a time.
constexpr std::string_view word_of(Mask bit) {
  switch (bit) {
    case 1: return "Shift";
    case 2: return "Ctrl";
    case 4: return "Alt";
    case 8: return "Super";
    default: return "";
  }
}

// Only A to Z are folded; other bytes, those of UTF-8 letters included, must match exactly, and
// the result does not depend on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const std::array<Key, kCount> CATALOGUE = kRows;

// The pointer leads into the static table, so it stays valid for the program's life and must not
// be freed.
const Key* find(std::string_view name) {
  for (const auto& k : CATALOGUE)
    if (k.name == name) return &k;
  return nullptr;
}

const Key* find_code(std::uint32_t code) {
  for (const auto& k : CATALOGUE)
    if (k.code == code) return &k;
  return nullptr;
}

// OR-ing makes order and repeats harmless: "Ctrl", "SHIFT", "ctrl" gives 2 | 1 | 2 = 3. "Control"
// adds nothing, because MODIFIERS spells it "ctrl".
Mask modifier_mask(std::span<const std::string> names) {
  Mask mask = 0;
  for (const auto& n : names)
    for (const auto& m : MODIFIERS)
      if (equal_ignoring_ascii_case(n, m.name)) mask |= m.bit;
  return mask;
}

// The order comes from MODIFIERS and not from the bit values: mask 3 gives "ctrl", "shift"
// although Shift is the lower bit. Bits above 8 are dropped.
std::vector<std::string> modifier_names(Mask mask) {
  std::vector<std::string> out;
  for (const auto& m : MODIFIERS)
    if (mask & m.bit) out.emplace_back(m.name);
  return out;
}

Mask modifier_bit_of(std::string_view name) {
  if (name == "ShiftLeft" || name == "ShiftRight") return 1;
  if (name == "ControlLeft" || name == "ControlRight") return 2;
  if (name == "AltLeft" || name == "AltRight") return 4;
  if (name == "MetaLeft" || name == "MetaRight") return 8;
  return 0;
}

// Each word brings its own trailing " + ", which works because a key's text is appended last. For
// "KeyK" and mask 6, bit 2 adds "Ctrl + ", bit 4 adds "Alt + " and the row's label completes "Ctrl
// + Alt + K"; with mask 0 the result is just "K".
std::string describe(std::string_view name, Mask mask) {
  std::string out;
  for (const auto& m : MODIFIERS) {
    if (!(mask & m.bit)) continue;
    out += word_of(m.bit);
    out += " + ";
  }
  const Key* k = find(name);
  out += k ? k->label : name;
  return out;
}

// Leaves out the eight left and right modifier keys, so 110 rows give 102 pairs. The views point
// at string literals and may outlive the returned vector.
std::vector<std::pair<std::string_view, std::string_view>> chord_keys() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& k : CATALOGUE)
    if (modifier_bit_of(k.name) == 0) out.emplace_back(k.name, k.label);
  return out;
}

}  // namespace velmorin::keys
