// The tap callback on its own thread, fed by the synthetic tap: which key events reach the
// hotkey, which are withheld, Escape, recordings, and a tap that cannot be made.

#include "platform/x11/key_listener.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "hotkey/recognizer.hpp"
#include "platform/binding/binding.hpp"
#include "support/manual_timers.hpp"
#include "support/synthetic_key_tap.hpp"

namespace velmorin::platform::x11 {
namespace {

using os::Swallow;
using os::TapVerdict;
using test::SyntheticKeyTap;
namespace binding = platform::binding;

constexpr std::uint32_t kF5 = 96, kRightOption = 61, kLeftShift = 56, kRightShift = 60,
                        kLeftControl = 59, kRightControl = 62, kK = 40, kFn = 63, kA = 0,
                        kC = 8, kV = 9;

struct Seen {
  std::mutex m;
  std::vector<bool> edges;
  std::vector<hotkey::Gesture> gestures;
  int escapes = 0;
  bool escape_used = false;
  bool uses_escape = false;
};

void reset_binding(std::uint32_t code, std::uint32_t mask) {
  binding::cancel_capture();
  binding::PENDING_UP.set({});
  binding::TARGET.store(code);
  binding::TARGET_MODIFIERS.store(mask);
  binding::ARMED.store(false);
  binding::HELD.store(binding::kNoKey);
}

class KeyListenerTest : public ::testing::Test {
 protected:
  void start(std::uint32_t code, std::uint32_t mask = 0) {
    reset_binding(code, mask);
    KeyListener l;
    l.on_edge = [s = seen_, rec = rec_](bool down) {
      {
        std::lock_guard lock(s->m);
        s->edges.push_back(down);
      }
      rec->edge(down);
    };
    l.on_other_key = [rec = rec_] { rec->interrupt(); };
    l.on_escape = [s = seen_] {
      std::lock_guard lock(s->m);
      ++s->escapes;
      return s->escape_used;
    };
    l.uses_escape = [s = seen_] {
      std::lock_guard lock(s->m);
      return s->uses_escape;
    };
    ASSERT_TRUE(spawn_key_listener(std::move(l), test::tap_factory(tap_)));
    ASSERT_TRUE(tap_->wait_running());
  }
  void TearDown() override {
    tap_->stop();
    reset_binding(binding::kNoKey, 0);
  }
  std::vector<bool> edges() {
    std::lock_guard lock(seen_->m);
    return std::exchange(seen_->edges, {});
  }
  TapVerdict press(std::uint32_t code) { return *tap_->press(code).verdict; }
  TapVerdict release(std::uint32_t code) { return *tap_->release(code).verdict; }

  std::vector<hotkey::Gesture> gestures() {
    std::lock_guard lock(seen_->m);
    return std::exchange(seen_->gestures, {});
  }
  hotkey::RecognizerOptions timed_by_hand() {
    hotkey::RecognizerOptions o;
    o.clock = &timers_.clock();
    o.wait_then = timers_.wait_then();
    o.spawn = timers_.spawn();
    return o;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<SyntheticKeyTap> tap_ = std::make_shared<SyntheticKeyTap>();
  test::ManualTimers timers_;
  // Fed every edge, as the program's recogniser is.
  std::shared_ptr<hotkey::Recognizer> rec_ = hotkey::Recognizer::create(
      400, [] { return false; },
      [s = seen_](hotkey::Gesture g) {
        std::lock_guard lock(s->m);
        s->gestures.push_back(g);
      },
      timed_by_hand());
};

TEST_F(KeyListenerTest, FunctionKeyHotkeyPassesThrough) {
  start(kF5);
  EXPECT_EQ(press(kF5), TapVerdict::Pass);
  EXPECT_EQ(press(kF5), TapVerdict::Pass);  // a repeat is a press again
  EXPECT_EQ(release(kF5), TapVerdict::Pass);
  EXPECT_EQ(edges(), (std::vector<bool>{true, true, false}));
  // Other keys are none of its business.
  EXPECT_EQ(press(kK), TapVerdict::Pass);
  EXPECT_EQ(release(kK), TapVerdict::Pass);
  EXPECT_TRUE(edges().empty());
}

// A typed between the two taps (its code is 0) is not the hotkey: the taps still latch.
TEST_F(KeyListenerTest, ADoubleTapWithAKeyTypedBetweenLatches) {
  start(kF5);
  for (auto code : {kF5, kA, kF5}) {
    press(code);
    release(code);
    timers_.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(edges(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(gestures(), (std::vector<hotkey::Gesture>{hotkey::Gesture::DoubleTap}));
}

// Right Control, the default hotkey, is the right hand's Control: a shortcut typed with it is
// no hold and opens no double tap, however long it is held and however soon another follows.
TEST_F(KeyListenerTest, AShortcutTypedWithTheHotkeyStartsNoDictation) {
  using G = hotkey::Gesture;
  start(kRightControl);
  // Ctrl+C, Control held past the hold threshold.
  press(kRightControl);
  press(kC);
  release(kC);
  timers_.advance(std::chrono::milliseconds(500));
  release(kRightControl);
  // Ctrl+C then Ctrl+V, within the double-tap window; then Ctrl+Shift+T.
  press(kRightControl);
  press(kC);
  release(kC);
  release(kRightControl);
  timers_.advance(std::chrono::milliseconds(100));
  press(kRightControl);
  press(kV);
  release(kV);
  release(kRightControl);
  timers_.advance(std::chrono::milliseconds(100));
  press(kRightControl);
  press(kLeftShift);
  timers_.advance(std::chrono::milliseconds(500));
  release(kLeftShift);
  release(kRightControl);
  EXPECT_EQ(gestures(), std::vector<G>{});

  // Alone it still holds and double-taps.
  timers_.advance(std::chrono::milliseconds(1000));
  press(kRightControl);
  timers_.advance(std::chrono::milliseconds(400));
  release(kRightControl);
  press(kRightControl);
  release(kRightControl);
  timers_.advance(std::chrono::milliseconds(100));
  press(kRightControl);
  release(kRightControl);
  EXPECT_EQ(gestures(), (std::vector<G>{G::HoldStart, G::HoldEnd, G::DoubleTap}));
}

TEST_F(KeyListenerTest, ModifierHotkeyFromFlagsChangedEvents) {
  start(kRightOption);
  EXPECT_EQ(press(kRightOption), TapVerdict::Pass);
  EXPECT_EQ(release(kRightOption), TapVerdict::Pass);
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));

  // With Shift held the press is not the hotkey; its release then reports nothing either.
  press(kLeftShift);
  press(kRightOption);
  release(kRightOption);
  release(kLeftShift);
  EXPECT_TRUE(edges().empty());
}

// The hotkey rebound while it is held (the account's at a start, say): the held key's
// release still ends the hold, a function key's and a modifier's alike.
TEST_F(KeyListenerTest, ReleaseOfAKeyReboundWhileHeldEndsTheHold) {
  start(kRightOption);
  press(kRightOption);
  binding::arm(kF5, 0);
  EXPECT_EQ(release(kRightOption), TapVerdict::Pass);
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));

  press(kF5);
  binding::arm(kK, 0);
  EXPECT_EQ(release(kF5), TapVerdict::Pass);
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));
}

TEST_F(KeyListenerTest, ModifierReleaseWhileItsFlagStaysSet) {
  start(kLeftShift);
  press(kRightShift);
  press(kLeftShift);    // Shift flag set, not yet held: a press
  release(kLeftShift);  // the flag still shows set (Right Shift): a release all the same
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));
  release(kRightShift);
  EXPECT_TRUE(edges().empty());
}

TEST_F(KeyListenerTest, FnHotkeyIsWithheld) {
  start(kFn);
  EXPECT_EQ(press(kFn), TapVerdict::Swallow);
  EXPECT_EQ(release(kFn), TapVerdict::Swallow);
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));
  EXPECT_EQ(press(kGlobeCode), TapVerdict::Swallow);
  EXPECT_EQ(tap_->swallowing(), (Swallow{false, {kFn, kGlobeCode}}));
}

TEST_F(KeyListenerTest, GlobeKeyPassesUnlessFnOrRecording) {
  start(kF5);
  EXPECT_EQ(press(kGlobeCode), TapVerdict::Pass);
  EXPECT_EQ(release(kGlobeCode), TapVerdict::Pass);
  binding::begin_capture([](std::uint32_t, std::uint8_t) {});
  EXPECT_EQ(press(kGlobeCode), TapVerdict::Swallow);
  EXPECT_TRUE(edges().empty());
}

TEST_F(KeyListenerTest, EscapeGoesToItsHandler) {
  start(kF5);
  // Nothing running: Escape goes on as an ordinary key.
  EXPECT_EQ(tap_->swallowing(), (Swallow{false, {kFn}}));
  EXPECT_EQ(press(binding::kEscape), TapVerdict::Pass);
  EXPECT_EQ(release(binding::kEscape), TapVerdict::Pass);

  {
    std::lock_guard lock(seen_->m);
    seen_->escape_used = true;
    seen_->uses_escape = true;
  }
  EXPECT_EQ(tap_->swallowing(), (Swallow{false, {kFn, binding::kEscape}}));
  EXPECT_EQ(press(binding::kEscape), TapVerdict::Swallow);
  std::lock_guard lock(seen_->m);
  EXPECT_EQ(seen_->escapes, 2);
}

TEST_F(KeyListenerTest, RecordingTakesEveryKeyAndEscapeCancelsIt) {
  start(kF5);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
  std::mutex m;
  binding::begin_capture([&](std::uint32_t code, std::uint8_t mask) {
    std::lock_guard lock(m);
    got.push_back({code, mask});
  });
  EXPECT_EQ(tap_->swallowing(), (Swallow{true, {}}));
  EXPECT_EQ(press(kLeftControl), TapVerdict::Pass);  // modifiers other than Fn always go on
  EXPECT_EQ(press(kK), TapVerdict::Swallow);
  EXPECT_EQ(binding::TARGET.load(), kK);
  EXPECT_EQ(binding::TARGET_MODIFIERS.load(), 2u);
  EXPECT_EQ(release(kK), TapVerdict::Swallow);  // it went down during the recording
  EXPECT_EQ(release(kLeftControl), TapVerdict::Pass);
  EXPECT_TRUE(binding::PENDING_UP.get().empty());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{kK, 2}}));
  }
  EXPECT_EQ(tap_->swallowing(), (Swallow{false, {kFn}}));

  // The new binding works at once; Escape during a recording cancels it without the handler.
  press(kLeftControl);
  press(kK);
  release(kK);
  release(kLeftControl);
  EXPECT_EQ(edges(), (std::vector<bool>{true, false}));
  binding::begin_capture([&](std::uint32_t, std::uint8_t) { ADD_FAILURE() << "called"; });
  EXPECT_EQ(press(binding::kEscape), TapVerdict::Swallow);
  EXPECT_FALSE(binding::CAPTURING.load());
  std::lock_guard lock(seen_->m);
  EXPECT_EQ(seen_->escapes, 0);
}

TEST_F(KeyListenerTest, DisabledTapIsEnabledAgain) {
  log::Capture cap;
  start(kF5);
  int before = tap_->enables();
  EXPECT_EQ(*tap_->disable().verdict, TapVerdict::Pass);
  EXPECT_EQ(tap_->enables(), before + 1);
  EXPECT_TRUE(cap.contains(
      "[velmorin_desktop_lib::platform::macos][WARN] the keyboard tap was disabled by the system; "
      "re-enabling it"));
}

TEST(KeyListener, TapThatCannotBeMadeEndsTheThread) {
  log::Capture cap;
  KeyListener nothing{[](bool) {}, [] { return false; }, [] {}, [] { return false; }};
  ASSERT_TRUE(spawn_key_listener(nothing, test::failing_tap_factory()));
  auto tap = std::make_shared<SyntheticKeyTap>();
  tap->fail_attach = true;
  ASSERT_TRUE(spawn_key_listener(nothing, test::tap_factory(tap)));
  for (int i = 0; i < 500 && cap.records().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cap.contains("[ERROR] could not install the keyboard tap — Accessibility permission "
                           "is missing"));
  EXPECT_TRUE(cap.contains("[ERROR] could not attach the keyboard tap to the run loop"));
  EXPECT_EQ(cap.records().size(), 2u);
}

}  // namespace
}  // namespace velmorin::platform::x11
