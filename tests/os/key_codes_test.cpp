/*
 * Checks the two-way translation between X key codes and mac key codes, and the state machine that
 * turns presses and releases into key events. The translation is tried on fixed pairs, on the
 * whole key catalogue and on X codes 0 to 299. The KeyState test feeds one object a single running
 * sequence, so the flags expected at a step depend on the steps before it.
 */
#include <set>

#include <gtest/gtest.h>

#include "keys/keys.hpp"
#include "os/key_tap.hpp"

namespace velmorin::os {
namespace {

TEST(KeyCodes, XKeysTranslateToMacCodes) {
  struct Case {
    unsigned x;
    std::uint32_t mac;
  } cases[] = {{38, 0},    {9, 53},   {71, 96},  {108, 61}, {64, 58},  {37, 59},  {105, 62},
               {50, 56},   {62, 60},  {133, 55}, {134, 54}, {66, 57},  {45, 40},  {10, 18},
               {19, 29},   {118, 114}, {119, 117}, {94, 10}, {191, 105}, {198, 90}, {90, 82},
               {104, 76},  {36, 36},  {22, 51},  {65, 49}};
  for (auto c : cases) {
    EXPECT_EQ(mac_code_of_x(c.x), c.mac) << "X key " << c.x;
    EXPECT_EQ(x_code_of_mac(c.mac), c.x) << "mac key " << c.mac;
  }
}

TEST(KeyCodes, EveryCatalogueKeyButFnHasAnXKey) {
  for (const auto& key : keys::CATALOGUE) {
    auto x = x_code_of_mac(key.code);
    // Fn has no X code, so it must be skipped before the optional is read below.
    if (key.name == keys::kFnName) {
      EXPECT_EQ(x, std::nullopt);
      continue;
    }
    ASSERT_TRUE(x.has_value()) << key.name;
    EXPECT_EQ(mac_code_of_x(*x), key.code) << key.name;
    EXPECT_EQ(modifier_flag_of(key.code), key.flag) << key.name;
  }
}

TEST(KeyCodes, UnknownKeysGetTheirOwnCodeNeverZero) {
  std::set<std::uint32_t> seen;
  for (unsigned x = 0; x < 300; ++x) {
    auto mac = mac_code_of_x(x);
    EXPECT_TRUE(seen.insert(mac).second) << "two X keys share mac code " << mac;
    // X key 38 is the one key whose mac code really is 0; a 0 from another key would be taken for
    // it.
    if (x != 38) {
      EXPECT_NE(mac, 0u) << "X key " << x;
    }
  }
  EXPECT_EQ(mac_code_of_x(78), kUnknownKeyBase + 78);  // Scroll Lock
  EXPECT_EQ(x_code_of_mac(kUnknownKeyBase + 78), 78u);
  // The base plus an X code is valid only for keys without a mac code of their own, so each key
  // keeps a single code.
  EXPECT_EQ(x_code_of_mac(kUnknownKeyBase + 38), std::nullopt);  // that key is A
  EXPECT_EQ(x_code_of_mac(63), std::nullopt);                    // Fn: X never reports it
  EXPECT_EQ(x_code_of_mac(179), std::nullopt);                   // Globe
}

TEST(KeyState, ModifierKeysAreFlagsChangedEvents) {
  KeyState s;
  using T = KeyEventType;
  EXPECT_EQ(s.transition(56, true), (KeyEvent{T::FlagsChanged, 56, kFlagShift}));
  EXPECT_EQ(s.transition(56, true), std::nullopt);  // held modifiers do not repeat
  EXPECT_EQ(s.transition(60, true), (KeyEvent{T::FlagsChanged, 60, kFlagShift}));
  EXPECT_EQ(s.transition(59, true), (KeyEvent{T::FlagsChanged, 59, kFlagShift | kFlagControl}));
  EXPECT_EQ(s.transition(40, true), (KeyEvent{T::KeyDown, 40, kFlagShift | kFlagControl}));
  // An ordinary key that is held does repeat: the second press gives another KeyDown.
  EXPECT_EQ(s.transition(40, true), (KeyEvent{T::KeyDown, 40, kFlagShift | kFlagControl}));
  // Right Shift goes up while Left Shift is still down: the flag stays.
  EXPECT_EQ(s.transition(60, false), (KeyEvent{T::FlagsChanged, 60, kFlagShift | kFlagControl}));
  // With 60 already up, this is the last Shift key down, so its flag clears and Control's stays.
  EXPECT_EQ(s.transition(56, false), (KeyEvent{T::FlagsChanged, 56, kFlagControl}));
  EXPECT_EQ(s.transition(40, false), (KeyEvent{T::KeyUp, 40, kFlagControl}));
  EXPECT_EQ(s.transition(59, false), (KeyEvent{T::FlagsChanged, 59, 0}));
  // A release the layer never saw go down (held when the tap started).
  EXPECT_EQ(s.transition(61, false), (KeyEvent{T::FlagsChanged, 61, 0}));
  EXPECT_EQ(s.transition(96, false), (KeyEvent{T::KeyUp, 96, 0}));
  EXPECT_EQ(s.transition(57, true), (KeyEvent{T::FlagsChanged, 57, kFlagAlphaShift}));
  // Key 57 has not been released, so its flag is still set here and in the next event.
  EXPECT_EQ(s.transition(55, true), (KeyEvent{T::FlagsChanged, 55, kFlagAlphaShift | kFlagCommand}));
  EXPECT_EQ(s.transition(kUnknownKeyBase + 78, true),
            (KeyEvent{T::KeyDown, kUnknownKeyBase + 78, kFlagAlphaShift | kFlagCommand}));
}

}  // namespace
}  // namespace velmorin::os
