/*
 * Feeds hand-made key events to classify() one at a time, on the test's own thread, and checks the
 * verdict for each along with the binding state left behind. That state is global: the bound key
 * and its modifier mask, the key being held, the chord being recorded and the releases still to
 * swallow. A test therefore calls reset(), sets up with arm(), arm_hotkey() or begin_capture(),
 * then replays its events in order, since a verdict depends on the events before it. The log test
 * is the exception and starts without a reset.
 */
#include "platform/binding/binding.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "keys/keys.hpp"

namespace velmorin::platform::binding {
namespace {

using V = KeyVerdict;

// In the events below, modifier bit 1 goes with Shift, 2 with Control and 4 with Option, so a mask
// of 3 is Shift and Control together.
constexpr std::uint32_t kCtrl = 59, kShift = 56, kRightOption = 61, kK = 40, kD = 2, kF5 = 96;

// Cases share the globals, so whatever one leaves behind would reach the next. The exact-modifiers
// case, for instance, ends with D still down; without clearing HELD, a later release of D could
// count as the end of that hold.
void reset() {
  cancel_capture();
  PENDING_UP.set({});
  TARGET = kNoKey;
  TARGET_MODIFIERS = 0;
  ARMED = false;
  HELD = kNoKey;
}

// One event and the verdict it must get. mods is the modifier state sent with the event and own is
// the key's own modifier bit, 0 for an ordinary key. In these tables a modifier's press already
// includes its own bit and its release no longer does: Right Option goes down as 4, 4 and comes up
// as 0, 4.
struct Key {
  std::uint32_t code;
  std::uint8_t mods;
  std::uint8_t own;
  bool down;
  V expected;
};

struct Case {
  const char* name;
  std::uint32_t target;
  std::uint32_t mask;
  std::vector<Key> keys;
};

// A press matches only if the modifiers other than the key's own bit equal the mask. Right Option
// pressed with mods 5 and own 4 leaves 1, which is not the mask 0, so it passes; D with mods 3
// against mask 2 passes too. A release depends on the earlier press instead, so its modifiers may
// differ.
TEST(Binding, ClassifiesKeysAgainstTheBinding) {
  const std::vector<Case> cases = {
      {"a modifier key alone", kRightOption, 0,
       {{kRightOption, 4, 4, true, V::Press}, {kRightOption, 0, 4, false, V::Release}}},
      {"a modifier key with another modifier held", kRightOption, 0,
       {{kRightOption, 5, 4, true, V::Pass}, {kRightOption, 1, 4, false, V::Pass}}},
      {"the modifiers must be held exactly", kD, 2,
       {{kD, 0, 0, true, V::Pass}, {kD, 3, 0, true, V::Pass}, {kD, 2, 0, true, V::Press}}},
      {"releasing the modifier first still releases the key", kD, 2,
       {{kD, 2, 0, true, V::Press}, {kCtrl, 0, 2, false, V::Pass}, {kD, 0, 0, false, V::Release}}},
      {"a repeating key presses again", kF5, 0,
       {{kF5, 0, 0, true, V::Press}, {kF5, 0, 0, true, V::Press}, {kF5, 0, 0, false, V::Release}}},
      {"a release that was never pressed passes", kF5, 0, {{kF5, 0, 0, false, V::Pass}}},
      {"other keys pass", kF5, 0, {{kK, 0, 0, true, V::Pass}, {kK, 0, 0, false, V::Pass}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    arm(c.target, c.mask);
    for (const auto& k : c.keys)
      EXPECT_EQ(classify(KeyEvent::make(k.code, k.mods, k.own, k.down), kEscape), k.expected)
          << "key " << k.code << (k.down ? " down" : " up");
  }
}

// No key code stands for "no key": the A key's is 0.
TEST(Binding, EveryKeysReleaseWithNothingHeldPasses) {
  // The empty optional skips arm(), so the first round runs with TARGET still at kNoKey, as before
  // a first binding.
  for (std::optional<std::uint32_t> target : {std::optional<std::uint32_t>{}, std::optional{kF5}}) {
    reset();
    if (target) arm(*target, 0);
    for (const auto& key : keys::CATALOGUE) {
      auto own = keys::modifier_bit_of(key.name);
      EXPECT_EQ(classify(KeyEvent::make(key.code, 0, own, false), kEscape), V::Pass)
          << key.name << (target ? " with F5 bound" : " before the first binding");
    }
  }
}

// The setting's key, or Right Control alone where this keyboard cannot report the key.
TEST(Binding, ArmsTheSettingOrTheFallbackWhenItsKeyIsNotReported) {
  // code and mask are what must end up armed. The fallback drops the setting's modifiers as well:
  // Fn with shift and alt gives 62 with mask 0, not 62 with mask 5.
  struct Setting {
    const char* id;
    std::vector<std::string> modifiers;
    bool available;
    std::uint32_t code, mask;
  };
  const Setting cases[] = {
      {"F5", {"ctrl"}, true, kF5, 2},
      {"ControlRight", {}, true, 62, 0},
      {"MetaLeft", {"shift"}, true, 55, 1},
      {"Fn", {}, false, 62, 0},
      {"Fn", {"shift", "alt"}, false, 62, 0},
      {"Hyper", {"ctrl"}, false, 62, 0},
      {"keyk", {}, false, 62, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    reset();
    EXPECT_EQ(available(c.id), c.available);
    arm_hotkey(c.id, c.modifiers);
    EXPECT_EQ(TARGET.load(), c.code);
    EXPECT_EQ(TARGET_MODIFIERS.load(), c.mask);
  }
}

// Adoption re-arms the account's hotkey at every dictation's start: the log says it once.
TEST(Binding, SaysOnceWhichKeyIsListenedForInstead) {
  log::Capture cap;
  const std::vector<std::string> none;
  // Repeating the same unavailable key must add no further record. F5 is reported by the keyboard
  // and logs nothing, so Fn and Hyper account for the two records expected at the end.
  for (int i = 0; i < 3; ++i) arm_hotkey("Fn", none);
  arm_hotkey("F5", none);
  arm_hotkey("Hyper", none);
  const std::string fn =
      "[velmorin_desktop_lib::platform::macos][INFO] the shortcut Fn is not a key this keyboard "
      "reports; listening for Right Control instead";
  const std::string hyper =
      "[velmorin_desktop_lib::platform::macos][INFO] the shortcut Hyper is not a key this keyboard "
      "reports; listening for Right Control instead";
  auto text = cap.text();
  EXPECT_NE(text.find(fn), std::string::npos) << text;
  // Equal first and last positions mean a single occurrence. Both would also be equal at npos if
  // the text were absent, which is why the check before this one is needed.
  EXPECT_EQ(text.find(fn), text.rfind(fn)) << text;
  EXPECT_NE(text.find(hyper), std::string::npos) << text;
  EXPECT_EQ(cap.records().size(), 2u) << text;
}

// Stores what a recording reports. The callback keeps a pointer to this object, so it must stay in
// place and outlive the recording; calls shows a second report that result alone would hide.
struct Recorded {
  std::optional<std::pair<std::uint32_t, std::uint8_t>> result;
  int calls = 0;
  OnCaptured callback() {
    return [this](std::uint32_t code, std::uint8_t mask) {
      result = {code, mask};
      ++calls;
    };
  }
};

TEST(Binding, RecordsAChordOfModifiersThenAKey) {
  reset();
  arm(kF5, 0);
  Recorded rec;
  begin_capture(rec.callback());
  EXPECT_EQ(classify(KeyEvent::make(kCtrl, 2, 2, true), kEscape), V::Swallow);
  EXPECT_EQ(classify(KeyEvent::make(kCtrl, 2, 2, true), kEscape), V::Swallow);  // repeat
  // The repeated press of Control has not added a second entry to the chord.
  EXPECT_EQ(CHORD.get(), (std::vector<ChordKey>{{kCtrl, 2}}));
  // The first key that is not a modifier ends the recording on its press, without waiting for a
  // release.
  EXPECT_EQ(classify(KeyEvent::make(kK, 2, 0, true), kEscape), V::Swallow);

  EXPECT_FALSE(CAPTURING);
  // Finishing the recording binds the chord by itself; the test makes no arm() call for K.
  EXPECT_EQ(TARGET, kK);
  EXPECT_EQ(TARGET_MODIFIERS, 2u);
  // Both keys are still physically down, so both releases are owed, listed in the order the keys
  // were pressed.
  EXPECT_EQ(PENDING_UP.get(), (std::vector<std::uint32_t>{kCtrl, kK}));
  EXPECT_EQ(rec.result, std::make_pair(kK, std::uint8_t{2}));
  EXPECT_TRUE(CHORD.get().empty());

  // The keys still down have their releases swallowed, each once.
  EXPECT_EQ(classify(KeyEvent::make(kK, 2, 0, false), kEscape), V::Swallow);
  EXPECT_EQ(classify(KeyEvent::make(kCtrl, 0, 2, false), kEscape), V::Swallow);
  EXPECT_TRUE(PENDING_UP.get().empty());
  // K is now the bound key, but its press was swallowed by the recording and never began a hold,
  // so a further release is not a Release.
  EXPECT_EQ(classify(KeyEvent::make(kK, 0, 0, false), kEscape), V::Pass);

  // Ctrl's release was consumed, so Ctrl as the hotkey later is not swallowed on its release.
  arm(kCtrl, 0);
  EXPECT_EQ(classify(KeyEvent::make(kCtrl, 2, 2, true), kEscape), V::Press);
  EXPECT_EQ(classify(KeyEvent::make(kCtrl, 0, 2, false), kEscape), V::Release);
  EXPECT_EQ(rec.calls, 1);
}

// A modifier's press cannot end a recording, as another key may follow, so the first release does.
// The released key becomes the code and the modifiers still held become the mask: Shift then
// Control, with Control released first, gives code 59 and mask 1.
TEST(Binding, RecordsModifierOnlyChordsOnRelease) {
  struct ModCase {
    const char* name;
    std::vector<Key> keys;  // the last one ends the recording
    std::uint32_t code;
    std::uint8_t mask;
    // Keys still down at the end. The key whose release ended the recording is not among them,
    // because that release has already been swallowed.
    std::vector<std::uint32_t> pending;
  };
  const std::vector<ModCase> cases = {
      {"Right Option alone",
       {{kRightOption, 4, 4, true, V::Swallow}, {kRightOption, 0, 4, false, V::Swallow}},
       kRightOption, 0, {}},
      {"Shift, then Left Control, Control released first",
       {{kShift, 1, 1, true, V::Swallow},
        {kCtrl, 3, 2, true, V::Swallow},
        {kCtrl, 1, 2, false, V::Swallow}},
       kCtrl, 1, {kShift}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Recorded rec;
    begin_capture(rec.callback());
    for (const auto& k : c.keys)
      EXPECT_EQ(classify(KeyEvent::make(k.code, k.mods, k.own, k.down), kEscape), k.expected);
    EXPECT_FALSE(CAPTURING);
    EXPECT_EQ(TARGET, c.code);
    EXPECT_EQ(TARGET_MODIFIERS, c.mask);
    // The press belonged to the recording, so the new binding does not start out as held.
    EXPECT_FALSE(ARMED);
    EXPECT_EQ(PENDING_UP.get(), c.pending);
    EXPECT_EQ(rec.result, std::make_pair(c.code, c.mask));
  }
}

TEST(Binding, EscapeAndRestartingDropTheRecordingUncalled) {
  reset();
  arm(kF5, 0);
  Recorded first, second;
  begin_capture(first.callback());
  begin_capture(second.callback());  // the first is dropped
  EXPECT_EQ(classify(KeyEvent::make(kShift, 1, 1, true), kEscape), V::Swallow);
  EXPECT_EQ(classify(KeyEvent::make(kEscape, 1, 0, true), kEscape), V::Swallow);
  EXPECT_FALSE(CAPTURING);
  EXPECT_TRUE(CHORD.get().empty());
  EXPECT_EQ(first.calls + second.calls, 0);
  // A dropped recording leaves the earlier binding in force.
  EXPECT_EQ(TARGET, kF5);
  // The result tells whether a recording was running: false here because Escape has already ended
  // it, true further down where one is still open.
  EXPECT_FALSE(cancel_capture());

  begin_capture(first.callback());
  EXPECT_EQ(classify(KeyEvent::make(kK, 0, 0, false), kEscape), V::Pass);  // not in the chord
  EXPECT_TRUE(cancel_capture());
  EXPECT_EQ(first.calls, 0);
}

TEST(Binding, ReArmingTheSameBindingKeepsAHeldKeyArmed) {
  reset();
  arm(kF5, 0);
  EXPECT_EQ(classify(KeyEvent::make(kF5, 0, 0, true), kEscape), V::Press);
  arm(kF5, 0);  // bootstrap adoption at a start, say
  EXPECT_TRUE(ARMED);
  EXPECT_EQ(classify(KeyEvent::make(kF5, 0, 0, false), kEscape), V::Release);

  EXPECT_EQ(classify(KeyEvent::make(kF5, 0, 0, true), kEscape), V::Press);
  arm(kF5, 2);  // another mask is another binding, but the key held is still released
  // ARMED is cleared by the change of binding, yet the release below still ends the hold; the one
  // after it passes because a hold is released once.
  EXPECT_FALSE(ARMED);
  EXPECT_EQ(classify(KeyEvent::make(kF5, 0, 0, false), kEscape), V::Release);
  EXPECT_EQ(classify(KeyEvent::make(kF5, 0, 0, false), kEscape), V::Pass);
}

// The account's hotkey adopted at a start while the old one is held: the old key's release
// still ends the hold, the new key counts only from its own press.
TEST(Binding, RebindingWhileHeldKeepsTheOldKeysRelease) {
  constexpr std::uint32_t kF6 = 97;
  struct Step {
    // Empty leaves the binding as it is.
    std::optional<std::uint32_t> arm;  // re-arm to this key before the event
    std::uint32_t code;
    std::uint8_t mods, own;
    bool down;
    V expected;
  };
  struct Rebinding {
    const char* name;
    std::uint32_t first;
    std::vector<Step> steps;
  };
  // In the away-and-back case the repeat of F5 passes while F6 is bound, and it must not end the
  // hold: once F5 is bound again, its release is still a Release.
  const Rebinding cases[] = {
      {"another key",
       kF5,
       {{std::nullopt, kF5, 0, 0, true, V::Press},
        {kF6, kF5, 0, 0, false, V::Release},
        {std::nullopt, kF5, 0, 0, false, V::Pass},
        {std::nullopt, kF6, 0, 0, false, V::Pass},
        {std::nullopt, kF6, 0, 0, true, V::Press},
        {std::nullopt, kF6, 0, 0, false, V::Release}}},
      {"away and back",
       kF5,
       {{std::nullopt, kF5, 0, 0, true, V::Press},
        {kF6, kF5, 0, 0, true, V::Pass},  // a repeat of the old key is no press of the new
        {kF5, kF5, 0, 0, false, V::Release}}},
      {"a modifier key",
       kRightOption,
       {{std::nullopt, kRightOption, 4, 4, true, V::Press},
        {kF6, kRightOption, 0, 4, false, V::Release}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    arm(c.first, 0);
    for (const auto& step : c.steps) {
      // Re-arming comes before the event, so the event is judged against the new binding while the
      // old key may still be down.
      if (step.arm) arm(*step.arm, 0);
      EXPECT_EQ(classify(KeyEvent::make(step.code, step.mods, step.own, step.down), kEscape),
                step.expected);
    }
  }
}

}  // namespace
}  // namespace velmorin::platform::binding
