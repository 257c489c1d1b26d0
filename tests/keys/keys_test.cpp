#include "keys/keys.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmorin::keys {
namespace {

TEST(KeyCatalogue, RowsInOrder) {
  ASSERT_EQ(CATALOGUE.size(), 110u);
  struct Row {
    std::size_t index;
    const char* name;
    const char* label;
    std::uint64_t flag;
    std::uint32_t code;
    bool types_text;
  };
  const Row rows[] = {
      {0, "Fn", "Fn (globe)", 0x800000, 63, false},
      {1, "ControlLeft", "Left Control", 0x40000, 59, false},
      {4, "ShiftRight", "Right Shift", 0x20000, 60, false},
      {6, "AltRight", "Right Option", 0x80000, 61, false},
      {8, "MetaRight", "Right Command", 0x100000, 54, false},
      {9, "CapsLock", "Caps Lock", 0x10000, 57, false},
      {10, "F1", "F1", 0, 122, false},
      {29, "F20", "F20", 0, 90, false},
      {39, "Delete", "Forward Delete", 0, 117, false},
      {45, "NumpadAdd", "Keypad +", 0, 69, false},
      {46, "NumpadEnter", "Keypad Enter", 0, 76, true},
      {57, "Numpad9", "Keypad 9", 0, 92, true},
      {58, "KeyA", "A", 0, 0, true},
      {83, "KeyZ", "Z", 0, 6, true},
      {84, "Digit0", "0", 0, 29, true},
      {94, "Backquote", "`", 0, 50, true},
      {99, "Backslash", "\\", 0, 42, true},
      {105, "IntlBackslash", "Section", 0, 10, true},
      {108, "Enter", "Return", 0, 36, true},
      {109, "Backspace", "Delete", 0, 51, true},
  };
  for (const auto& r : rows) {
    const Key& k = CATALOGUE[r.index];
    EXPECT_EQ(k.name, r.name) << r.index;
    EXPECT_EQ(k.label, r.label) << r.name;
    EXPECT_EQ(k.flag, r.flag) << r.name;
    EXPECT_EQ(k.code, r.code) << r.name;
    EXPECT_EQ(k.types_text, r.types_text) << r.name;
    EXPECT_EQ(find(r.name), &k);
    EXPECT_EQ(find_code(r.code), &k);
  }
  // Exactly the ten modifier keys carry a flag, and every key from the keypad's Enter on types.
  std::size_t flagged = 0, typing = 0;
  for (const auto& k : CATALOGUE) {
    flagged += k.flag != 0;
    typing += k.types_text;
  }
  EXPECT_EQ(flagged, 10u);
  EXPECT_EQ(typing, 64u);
}

TEST(KeyCatalogue, LookupsAreExactAndFallBackToFn) {
  EXPECT_EQ(find("keyk"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  EXPECT_EQ(find_code(179), nullptr);
  struct Case {
    const char* name;
    std::uint32_t code;
  };
  const Case cases[] = {{"KeyK", 40}, {"F5", 96}, {"Fn", 63}, {"keyk", 63}, {"", 63},
                        {"Hyper", 63}, {"AltRight", 61}};
  for (const auto& c : cases) EXPECT_EQ(code_or_fn(c.name), c.code) << c.name;
}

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
  EXPECT_EQ(modifier_names(15), (std::vector<std::string>{"ctrl", "alt", "shift", "meta"}));
  EXPECT_EQ(modifier_names(9), (std::vector<std::string>{"shift", "meta"}));
  EXPECT_EQ(modifier_names(0xF0), std::vector<std::string>{});

  struct Own {
    const char* name;
    Mask bit;
  };
  const Own own[] = {{"ShiftLeft", 1}, {"ShiftRight", 1}, {"ControlLeft", 2}, {"ControlRight", 2},
                     {"AltLeft", 4},   {"AltRight", 4},   {"MetaLeft", 8},    {"MetaRight", 8},
                     {"Fn", 0},        {"CapsLock", 0},   {"KeyA", 0},        {"shiftleft", 0}};
  for (const auto& o : own) EXPECT_EQ(modifier_bit_of(o.name), o.bit) << o.name;
}

TEST(KeyCatalogue, Describe) {
  struct Case {
    const char* name;
    Mask mask;
    const char* text;
  };
  const Case cases[] = {
      {"KeyK", 6, "Ctrl + Option + K"},
      {"Fn", 0, "Fn (globe)"},
      {"F13", 9, "Shift + Command + F13"},
      {"Delete", 0, "Forward Delete"},
      {"Backspace", 0, "Delete"},
      {"Unknown", 2, "Ctrl + Unknown"},
      {"keyk", 0, "keyk"},
      {"Space", 15, "Ctrl + Option + Shift + Command + Space"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.name, c.mask), c.text) << c.name;
}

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
  EXPECT_EQ(names.size(), 102u);
}

}  // namespace
}  // namespace velmorin::keys
