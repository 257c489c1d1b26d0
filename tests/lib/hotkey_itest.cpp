// The hotkey end to end on the test X server, installed as start-up installs it: keys injected
// with XTest go through the keyboard tap and its callback to the gesture recogniser (on a clock
// moved by hand) and on to the dictation controller on the main thread; Escape cancels a
// starting dictation; a new chord is recorded with its modifiers; and what is withheld never
// reaches the focused window of another client.

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "overlay/picker.hpp"
#include "platform/binding/binding.hpp"
#include "lib/install_hotkey.hpp"
#include "support/manual_timers.hpp"
#include "support/mic_rig.hpp"
#include "support/watched_key_tap.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::lib {

namespace binding = platform::binding;
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::XKeyboard;
using test::XWitness;
namespace xkey = test::xkey;
using Keys = std::vector<XWitness::Key>;

class HotkeyOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::cancel_capture();
    binding::PENDING_UP.set({});
    binding::TARGET.store(binding::kNoKey);
    rig_.state->settings.with([](config::Settings& s) { s.hotkey.id = "F5"; });
    auto kb = XKeyboard::open();
    ASSERT_TRUE(kb) << kb.error().chain();
    kb_ = kb.take();
    auto w = XWitness::open();
    ASSERT_TRUE(w) << w.error().chain();
    witness_ = w.take();

    hotkey::RecognizerOptions options;
    options.clock = &timers_.clock();
    options.wait_then = timers_.wait_then();
    options.spawn = timers_.spawn();
    // Keys reach the tap once it has been made: its events are selected by then.
    auto [made_tx, made] = rt::oneshot<std::shared_ptr<test::WatchedKeyTap>>();
    install_hotkey(rig_.app, test::watched_x_tap(std::move(made_tx)), options);
    auto tap = made.recv_blocking_for(5s);
    ASSERT_TRUE(tap) << "the keyboard tap could not be made";
    tap_ = *tap;
  }
  void TearDown() override {
    if (tap_) {
      EXPECT_TRUE(tap_->stop_and_wait());
    }
    overlay::PICKER_OPEN.store(false);
    binding::cancel_capture();
    binding::PENDING_UP.set({});
  }

  // Everything the witness window received, up to an F12 tap that follows.
  Keys reached() {
    kb_->tap(xkey::kF12);
    return witness_->keys_until({xkey::kF12, false});
  }
  // Waits until `n` records hold `line`.
  bool logged(std::string_view line, std::size_t n = 1) {
    return eventually([&] { return count(line) >= n; });
  }
  std::size_t count(std::string_view line) {
    std::size_t seen = 0;
    for (const auto& r : logs_.records()) seen += r.line.find(line) != std::string::npos;
    return seen;
  }
  // Returns once the tap has taken every key injected so far: an Escape pressed while the
  // bar's picker is open (withheld) closes it, which the pages are told.
  void fence() {
    auto closes = [&] { return rig_.shell.pages->payloads(dictation::kClosePickerEvent).size(); };
    auto before = closes();
    overlay::PICKER_OPEN.store(true);
    ASSERT_TRUE(tap_->wait_grabs());
    kb_->tap(xkey::kEscape);
    ASSERT_TRUE(eventually([&] { return closes() > before; }));
    overlay::PICKER_OPEN.store(false);
    ASSERT_TRUE(tap_->wait_grabs());
  }
  std::vector<std::optional<std::string>> routes() {
    rig_.shell.main->settle();
    return rig_.shell.windows->routes.list();
  }

  log::Capture logs_;
  test::ManualTimers timers_;
  test::MicRig rig_;
  std::unique_ptr<XKeyboard> kb_;
  std::unique_ptr<XWitness> witness_;
  std::shared_ptr<test::WatchedKeyTap> tap_;
};

TEST_F(HotkeyOnX, HoldAndDoubleTapReachTheController) {
  kb_->key(xkey::kF5, true);
  ASSERT_TRUE(logged("hotkey press: second tap false"));
  EXPECT_TRUE(eventually([&] { return rig_.threads->count("velmorin-warm") == 1; }));
  timers_.advance(hotkey::kHoldThreshold);
  kb_->key(xkey::kF5, false);
  ASSERT_TRUE(logged("gesture HoldEnd: active false, starting false"));
  EXPECT_TRUE(logged("gesture HoldStart: active false, starting false"));
  // Not signed in: the start asked for the sign-in screen.
  EXPECT_EQ(routes().size(), 1u);

  timers_.advance(1s);
  kb_->tap(xkey::kF5);
  ASSERT_TRUE(logged("hotkey release: was Undecided, recording false"));
  timers_.advance(400ms);  // the window's end still counts
  kb_->tap(xkey::kF5);
  ASSERT_TRUE(logged("hotkey release: was Latched, recording false"));
  EXPECT_TRUE(logged("gesture DoubleTap: active false, starting false"));
  EXPECT_EQ(routes(), (std::vector<std::optional<std::string>>{"sign-in", "sign-in"}));
  // The hotkey's own key went on to the application in front.
  EXPECT_EQ(reached(), (Keys{{xkey::kF5, true}, {xkey::kF5, false}, {xkey::kF5, true},
                             {xkey::kF5, false}, {xkey::kF5, true}, {xkey::kF5, false},
                             {xkey::kF12, true}, {xkey::kF12, false}}));
}

TEST_F(HotkeyOnX, EscapeCancelsAStartAndIsWithheld) {
  // Nothing running: Escape goes on.
  kb_->tap(xkey::kEscape);
  EXPECT_EQ(reached(), (Keys{{xkey::kEscape, true}, {xkey::kEscape, false}, {xkey::kF12, true},
                             {xkey::kF12, false}}));

  // A dictation starting: a short press of the hotkey is a tap, and Escape drops the start
  // and is withheld from the application in front, with or without modifiers.
  rig_.state->starting.store(true);
  ASSERT_TRUE(tap_->wait_grabs());
  kb_->tap(xkey::kF5);
  ASSERT_TRUE(logged("gesture Tap: active false, starting true"));
  rig_.state->starting.store(true);  // the tap finished it; start again
  auto generation = rig_.state->generation.load();
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, false);
  EXPECT_TRUE(eventually([&] { return rig_.state->generation.load() > generation; }));
  EXPECT_EQ(reached(), (Keys{{xkey::kF5, true}, {xkey::kF5, false}, {xkey::kShiftL, true},
                             {xkey::kShiftL, false}, {xkey::kF12, true}, {xkey::kF12, false}}));
  rig_.state->starting.store(false);
}

TEST_F(HotkeyOnX, ChordIsRecordedWithItsModifiersAndWithheld) {
  auto [tx, rx] = rt::channel<std::pair<std::uint32_t, std::uint8_t>>();
  binding::begin_capture([tx = tx](std::uint32_t code, std::uint8_t mask) { tx.send({code, mask}); });
  ASSERT_TRUE(tap_->wait_grabs());
  kb_->key(xkey::kControlR, true);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kShiftL, false);
  kb_->key(xkey::kControlR, false);
  auto got = rx.recv_blocking_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair<std::uint32_t, std::uint8_t>{40, 3}));
  ASSERT_TRUE(tap_->wait_grabs());
  // None of the chord reached the application in front.
  EXPECT_EQ(reached(), (Keys{{xkey::kF12, true}, {xkey::kF12, false}}));
  EXPECT_EQ(binding::TARGET.load(), 40u);
  EXPECT_EQ(binding::TARGET_MODIFIERS.load(), 3u);

  // The new hotkey works at once; K alone is not it.
  kb_->tap(xkey::kK);
  kb_->key(xkey::kControlL, true);
  kb_->key(xkey::kShiftR, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kShiftR, false);
  kb_->key(xkey::kControlL, false);
  fence();
  EXPECT_EQ(count("hotkey press: second tap"), 1u);
  EXPECT_EQ(count("hotkey release: was Undecided, recording false"), 1u);
  // Every release of the chord's keys has been taken out of those to swallow.
  EXPECT_TRUE(binding::PENDING_UP.get().empty());
}

TEST_F(HotkeyOnX, RightAltHotkeyGoesOnToTheFrontApplication) {
  binding::arm(61, 0);  // as the preference command rebinds it
  kb_->tap(xkey::kAltR);
  ASSERT_TRUE(logged("hotkey release: was Undecided, recording false"));
  // Left Alt is another key, and with Shift held Right Alt is not the hotkey.
  kb_->tap(xkey::kAltL);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kAltR);
  kb_->key(xkey::kShiftL, false);
  fence();
  EXPECT_EQ(count("hotkey press: second tap"), 1u);
  auto keys = reached();
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.front(), (XWitness::Key{xkey::kAltR, true}));
}

}  // namespace
}  // namespace velmorin::lib
