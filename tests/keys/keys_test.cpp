/*
 * Pins the key catalogue and the functions built on it to literal values, so a changed row, code
 * or spelling fails here. The first test compares the table row by row and checks that both
 * lookups return the same entry; the next covers lookups that must miss and the named constants.
 * The rest turn modifier words into a bit mask and back, build the text for a key with its mask,
 * and list the keys without the sided modifiers.
 */
#include "keys/keys.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmorin::keys {
namespace {

// Every row, in the table's order: name, label, flag, macOS code, types text.
TEST(KeyCatalogue, RowsInOrder) {
  struct Row {
    const char* name;
    const char* label;
    // Left and right of a pair share one flag (0x40000 for both Controls), so only the code tells
    // the sides apart, 59 against 62. Rows from F1 on have 0.
    std::uint64_t flag;
    // 0 is a real code, that of KeyA, so it cannot serve as a mark for no key.
    std::uint32_t code;
    // Not the same as having a printed symbol: the keypad's + and = are false, while Tab,
    // Backspace and both Enter keys are true.
    bool types_text;
  };
  const Row rows[] = {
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
  };
  // Stops the test on a mismatch, since the loop indexes CATALOGUE by the length of rows and would
  // read past the end of a shorter table.
  ASSERT_EQ(CATALOGUE.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const Key& k = CATALOGUE[i];
    SCOPED_TRACE(::testing::Message() << "row " << i + 1 << " " << r.name);
    EXPECT_EQ(k.name, r.name);
    EXPECT_EQ(k.label, r.label);
    EXPECT_EQ(k.flag, r.flag);
    EXPECT_EQ(k.code, r.code);
    EXPECT_EQ(k.types_text, r.types_text);
    // Names and codes are unique, so each lookup lands on this very row.
    EXPECT_EQ(find(r.name), &k);
    // Compared by address: a lookup returns a pointer to the table's own entry, not to a copy.
    EXPECT_EQ(find_code(r.code), &k);
  }
}

// The fallback is Right Control, a key every PC keyboard's X server reports: no X key is Fn.
TEST(KeyCatalogue, LookupsAreExactAndTheFallbackIsRightControl) {
  // Names match by exact case, and a miss is a null pointer, so a result has to be tested before a
  // field is read through it.
  EXPECT_EQ(find("keyk"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  EXPECT_EQ(find_code(179), nullptr);
  EXPECT_EQ(find("KeyK")->code, 40u);
  EXPECT_EQ(find(kFallbackName)->code, kFallbackCode);
  EXPECT_EQ(find(kFallbackName)->label, "Right Control");
  EXPECT_EQ(find(kFnName)->code, kFnCode);
}

// The bits are shift 1, ctrl 2, alt 4 and meta 8. Words match without regard to case and unknown
// ones add nothing, so CTRL, Meta and hyper give 2 + 8 = 10. A repeated word sets its bit once:
// alt twice stays 4. There are no aliases and no trimming, so control, cmd and a ctrl with a
// leading space give 0.
TEST(KeyCatalogue, ModifierMasksAndNames) {
  struct Case {
    std::vector<std::string> names;
    Mask mask;
  };
  const Case cases[] = {
      {{}, 0},
      {{"CTRL", "Meta", "hyper"}, 10},
      {{"shift"}, 1},
      {{"alt", "alt"}, 4},
      {{"ctrl", "alt", "shift", "meta"}, 15},
      {{"control", "cmd", " ctrl"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(modifier_mask(c.names), c.mask) << ::testing::PrintToString(c.names);

  EXPECT_EQ(modifier_names(0), std::vector<std::string>{});
  // Names come out as ctrl, alt, shift, meta, although shift has the lowest bit. The extra
  // parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(modifier_names(15), (std::vector<std::string>{"ctrl", "alt", "shift", "meta"}));
  EXPECT_EQ(modifier_names(9), (std::vector<std::string>{"shift", "meta"}));
  EXPECT_EQ(modifier_names(0xF0), std::vector<std::string>{});

  struct Own {
    const char* name;
    Mask bit;
  };
  // Both sides of a modifier map to the same bit. Fn and Caps Lock have a flag in the catalogue
  // but no mask bit, and unlike the modifier words these names are case-sensitive.
  const Own own[] = {{"ShiftLeft", 1}, {"ShiftRight", 1}, {"ControlLeft", 2}, {"ControlRight", 2},
                     {"AltLeft", 4},   {"AltRight", 4},   {"MetaLeft", 8},    {"MetaRight", 8},
                     {"Fn", 0},        {"CapsLock", 0},   {"KeyA", 0},        {"shiftleft", 0}};
  for (const auto& o : own) EXPECT_EQ(modifier_bit_of(o.name), o.bit) << o.name;
}

// This platform's words: Ctrl, Alt, Shift, Super.
TEST(KeyCatalogue, Describe) {
  struct Case {
    const char* name;
    Mask mask;
    const char* text;
  };
  // Modifier words come first, in the order modifier_names uses, then the key's label: 6 = 2 + 4
  // gives Ctrl + Alt + K. A name with no row, including one in the wrong case, is printed as
  // given.
  const Case cases[] = {
      {"KeyK", 6, "Ctrl + Alt + K"},
      {"Fn", 0, "Fn (globe)"},
      {"ControlRight", 0, "Right Control"},
      {"F13", 9, "Shift + Super + F13"},
      {"AltRight", 1, "Shift + Right Alt"},
      {"MetaLeft", 2, "Ctrl + Left Super"},
      {"Delete", 0, "Forward Delete"},
      {"Backspace", 0, "Delete"},
      {"Unknown", 2, "Ctrl + Unknown"},
      {"keyk", 0, "keyk"},
      {"Space", 15, "Ctrl + Alt + Shift + Super + Space"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.name, c.mask), c.text) << c.name;
}

// The table's 110 rows less the eight left and right modifiers leave 102, still in table order. Fn
// and CapsLock stay, so CapsLock moves up from tenth place to second.
TEST(KeyCatalogue, ChordKeysLeaveOutTheEightSidedModifiers) {
  auto keys = chord_keys();
  ASSERT_EQ(keys.size(), 102u);
  EXPECT_EQ(keys.front(), std::make_pair(std::string_view("Fn"), std::string_view("Fn (globe)")));
  EXPECT_EQ(keys[1].first, "CapsLock");
  EXPECT_EQ(keys[2].first, "F1");
  EXPECT_EQ(keys.back().first, "Backspace");
  std::set<std::string_view> names;
  for (const auto& [name, label] : keys) {
    EXPECT_EQ(modifier_bit_of(name), 0) << name;
    EXPECT_EQ(find(name)->label, label);
    names.insert(name);
  }
  // A set as large as the list shows that no name appears twice.
  EXPECT_EQ(names.size(), 102u);
}

}  // namespace
}  // namespace velmorin::keys
