// The hotkey as start-up installs it, fed by the synthetic tap: the binding from the settings,
// the recogniser in the state, the warm-up on key-down, gestures carried to the main thread,
// and Escape for the picker and for a running dictation.

#include "lib/install_hotkey.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "overlay/picker.hpp"
#include "platform/binding/binding.hpp"
#include "support/manual_timers.hpp"
#include "support/mic_rig.hpp"
#include "support/synthetic_key_tap.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::lib {

namespace binding = platform::binding;
namespace {

using namespace std::chrono_literals;
using hotkey::Gesture;
using os::TapVerdict;
using test::eventually;

using binding::kEscape;
constexpr std::uint32_t kF5 = 96, kLeftControl = 59;

class InstallHotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::cancel_capture();
    binding::PENDING_UP.set({});
    binding::TARGET.store(binding::kNoKey);
    overlay::PICKER_OPEN.store(false);
    rig_.state->settings.with([](config::Settings& s) {
      s.hotkey.id = "F5";
      s.hotkey.modifiers = {"ctrl", "SHIFT", "hyper"};
      s.hotkey.double_tap_ms = 250;
    });
  }
  void install() {
    hotkey::RecognizerOptions options;
    options.clock = &timers_.clock();
    options.wait_then = timers_.wait_then();
    options.spawn = timers_.spawn();
    install_hotkey(rig_.app, test::tap_factory(tap_), options);
    ASSERT_TRUE(tap_->wait_running());
  }
  void TearDown() override {
    tap_->stop();
    overlay::PICKER_OPEN.store(false);
    binding::cancel_capture();
  }
  TapVerdict press(std::uint32_t code) { return *tap_->press(code).verdict; }
  TapVerdict release(std::uint32_t code) { return *tap_->release(code).verdict; }
  void chord_down() {
    press(kLeftControl);
    press(56);  // Left Shift
    press(kF5);
  }
  void chord_up() {
    release(kF5);
    release(56);
    release(kLeftControl);
  }

  test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  test::ManualTimers timers_;
  test::MicRig rig_;
  // The controller logs every gesture it is given.
  bool gesture_seen(std::string_view line) { return logs_.contains(line); }
  log::Capture logs_;
  std::shared_ptr<test::SyntheticKeyTap> tap_ = std::make_shared<test::SyntheticKeyTap>();
};

TEST_F(InstallHotkey, ArmsTheBindingAndKeepsTheRecogniser) {
  rig_.state->accessibility_trusted.store(true);
  install();
  EXPECT_EQ(binding::TARGET.load(), kF5);
  EXPECT_EQ(binding::TARGET_MODIFIERS.load(), 3u);  // ctrl and shift; "hyper" is no modifier
  EXPECT_FALSE(binding::ARMED.load());
  EXPECT_FALSE(rig_.state->accessibility_trusted.load());  // no display in this test
  auto recognizer = rig_.state->recognizer.get();
  ASSERT_TRUE(recognizer);
  EXPECT_EQ(recognizer->double_tap_ms.load(), 250u);
}

TEST_F(InstallHotkey, PressesWarmTheMicrophoneAndGesturesReachTheController) {
  install();
  chord_down();
  EXPECT_TRUE(eventually([&] { return rig_.threads->count("velmorin-warm") == 1; }));
  timers_.advance(hotkey::kHoldThreshold);
  chord_up();
  rig_.shell.main->settle();
  EXPECT_TRUE(gesture_seen("gesture HoldStart: active false, starting false"));
  EXPECT_TRUE(gesture_seen("gesture HoldEnd: active false, starting false"));
  // Not signed in: the start asked for the sign-in screen instead.
  EXPECT_EQ(rig_.shell.windows->routes.list(),
            (std::vector<std::optional<std::string>>{"sign-in"}));

  // A refused post drops the gesture.
  rig_.shell.main->refuse = true;
  timers_.advance(1s);
  chord_down();
  chord_up();
  chord_down();  // a double tap
  chord_up();
  rig_.shell.main->refuse = false;
  rig_.shell.main->settle();
  EXPECT_FALSE(gesture_seen("gesture DoubleTap"));
}

TEST_F(InstallHotkey, EscapeClosesThePickerFirstThenCancels) {
  install();
  // Nothing running, no picker: Escape goes on to the application in front.
  EXPECT_EQ(tap_->swallowing(), (os::Swallow{false, {63}}));
  EXPECT_EQ(press(kEscape), TapVerdict::Pass);
  release(kEscape);

  overlay::PICKER_OPEN.store(true);
  rig_.state->starting.store(true);
  EXPECT_EQ(tap_->swallowing(), (os::Swallow{false, {63, kEscape}}));
  EXPECT_EQ(press(kEscape), TapVerdict::Swallow);
  release(kEscape);
  EXPECT_EQ(rig_.shell.pages->payloads(dictation::kClosePickerEvent),
            (std::vector<std::string>{"null"}));
  rig_.shell.main->settle();
  EXPECT_TRUE(rig_.state->starting.load());  // the dictation goes on

  overlay::PICKER_OPEN.store(false);
  EXPECT_EQ(tap_->swallowing(), (os::Swallow{false, {63, kEscape}}));
  auto generation = rig_.state->generation.load();
  EXPECT_EQ(press(kEscape), TapVerdict::Swallow);
  rig_.shell.main->settle();
  EXPECT_GT(rig_.state->generation.load(), generation);  // the start was dropped
  EXPECT_EQ(rig_.shell.pages->payloads(dictation::kClosePickerEvent).size(), 1u);
  rig_.state->starting.store(false);
}

TEST_F(InstallHotkey, ShortPressWhileStartingIsATap) {
  install();
  rig_.state->starting.store(true);
  chord_down();
  chord_up();
  rig_.shell.main->settle();
  EXPECT_TRUE(gesture_seen("gesture Tap: active false, starting true"));
  // No warm-up while a dictation is starting: it opens its own microphone.
  EXPECT_EQ(rig_.threads->count("velmorin-warm"), 0u);
  rig_.state->starting.store(false);
}

}  // namespace
}  // namespace velmorin::lib
