// The hotkey end to end on the test X server: keys injected with XTest go through the keyboard
// tap and its callback to the gesture recogniser (driven by a hand-moved clock), Escape reaches
// its handler, a new chord is recorded, and what is withheld never reaches the focused window
// of another client.

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "hotkey/recognizer.hpp"
#include "platform/binding/binding.hpp"
#include "platform/macos/key_listener.hpp"
#include "support/fake_shell.hpp"
#include "support/manual_timers.hpp"
#include "support/watched_key_tap.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::platform::macos {
namespace {

using namespace std::chrono_literals;
using hotkey::Gesture;
using testing::XKeyboard;
using testing::XWitness;
namespace xkey = testing::xkey;
namespace binding = platform::binding;

// What the engine was asked, in order: "warm", "down" and "up" (once the recogniser has taken
// the edge), "escape", and the gestures.
struct Engine {
  std::atomic<bool> busy{false};
  std::atomic<bool> cancels{false};
  test::Calls<std::string> calls;

  ::testing::AssertionResult wait_for(std::size_t n) {
    if (calls.wait_for_count(n)) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "calls:";
    for (auto& c : calls.list()) r << " " << c;
    return r;
  }
  std::vector<std::string> take() {
    auto out = calls.list();
    calls.clear();
    return out;
  }
};
using Calls = std::vector<std::string>;

class HotkeyOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::cancel_capture();
    binding::PENDING_UP.set({});
    binding::TARGET.store(0);
    binding::arm(96, 0);
    hotkey::RecognizerOptions options;
    options.clock = &timers_.clock();
    options.wait_then = timers_.wait_then();
    options.spawn = timers_.spawn();
    recognizer_ = hotkey::Recognizer::create(
        400, [e = engine_] { return e->busy.load(); },
        [e = engine_](Gesture g) { e->calls.push(std::string(hotkey::name(g))); }, options);
    KeyListener l;
    l.on_edge = [e = engine_, r = recognizer_](bool down) {
      if (down) e->calls.push("warm");
      r->edge(down);
      e->calls.push(down ? "down" : "up");  // once the recogniser has taken it
    };
    l.on_escape = [e = engine_] {
      e->calls.push("escape");
      return e->cancels.load();
    };
    l.uses_escape = [e = engine_] { return e->busy.load(); };
    auto kb = XKeyboard::open();
    ASSERT_TRUE(kb) << kb.error().chain();
    kb_ = kb.take();
    auto w = XWitness::open();
    ASSERT_TRUE(w) << w.error().chain();
    witness_ = w.take();
    // Keys reach the tap once it has been made: its events are selected by then.
    auto [made_tx, made] = rt::oneshot<std::shared_ptr<testing::WatchedKeyTap>>();
    ASSERT_TRUE(spawn_key_listener(std::move(l), testing::watched_x_tap(std::move(made_tx))));
    auto tap = made.recv_blocking_for(5s);
    ASSERT_TRUE(tap) << "the keyboard tap could not be made";
    tap_ = *tap;
  }
  void TearDown() override {
    if (tap_) {
      EXPECT_TRUE(tap_->stop_and_wait());
    }
    binding::cancel_capture();
    binding::PENDING_UP.set({});
  }

  // Everything the witness window received up to an F12 tap that follows.
  std::vector<XWitness::Key> settled() {
    kb_->tap(xkey::kF12);
    return witness_->keys_until({xkey::kF12, false});
  }

  test::ManualTimers timers_;
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
  std::shared_ptr<hotkey::Recognizer> recognizer_;
  std::unique_ptr<XKeyboard> kb_;
  std::unique_ptr<XWitness> witness_;
  std::shared_ptr<testing::WatchedKeyTap> tap_;
};

TEST_F(HotkeyOnX, HoldAndDoubleTap) {
  kb_->key(xkey::kF5, true);
  ASSERT_TRUE(engine_->wait_for(2));
  timers_.advance(hotkey::kHoldThreshold);
  kb_->key(xkey::kF5, false);
  ASSERT_TRUE(engine_->wait_for(5));
  EXPECT_EQ(engine_->take(), (Calls{"warm", "down", "HoldStart", "HoldEnd", "up"}));

  timers_.advance(1s);
  kb_->tap(xkey::kF5);
  ASSERT_TRUE(engine_->wait_for(3));
  timers_.advance(400ms);  // the window's end still counts
  kb_->tap(xkey::kF5);
  ASSERT_TRUE(engine_->wait_for(7));
  timers_.advance(1s);  // the first press's hold timer is stale
  EXPECT_EQ(engine_->take(), (Calls{"warm", "down", "up", "warm", "DoubleTap", "down", "up"}));
  // The hotkey's own key went on to the application in front.
  EXPECT_EQ(settled(), (std::vector<XWitness::Key>{{xkey::kF5, true},
                                                   {xkey::kF5, false},
                                                   {xkey::kF5, true},
                                                   {xkey::kF5, false},
                                                   {xkey::kF5, true},
                                                   {xkey::kF5, false},
                                                   {xkey::kF12, true},
                                                   {xkey::kF12, false}}));
}

TEST_F(HotkeyOnX, EscapeCancelsWhileBusyAndIsWithheld) {
  // Nothing running: Escape is asked about, used for nothing, and goes on.
  kb_->tap(xkey::kEscape);
  EXPECT_EQ(settled(), (std::vector<XWitness::Key>{{xkey::kEscape, true},
                                                   {xkey::kEscape, false},
                                                   {xkey::kF12, true},
                                                   {xkey::kF12, false}}));
  ASSERT_TRUE(engine_->wait_for(1));
  EXPECT_EQ(engine_->take(), (Calls{"escape"}));

  // A dictation starting: a short press of the hotkey is a tap, and Escape cancels it and is
  // withheld from the application in front.
  engine_->busy = true;
  engine_->cancels = true;
  ASSERT_TRUE(tap_->wait_grabs());
  kb_->tap(xkey::kF5);
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, false);
  EXPECT_EQ(settled(), (std::vector<XWitness::Key>{{xkey::kF5, true},
                                                   {xkey::kF5, false},
                                                   {xkey::kShiftL, true},
                                                   {xkey::kShiftL, false},
                                                   {xkey::kF12, true},
                                                   {xkey::kF12, false}}));
  ASSERT_TRUE(engine_->wait_for(6));
  EXPECT_EQ(engine_->take(), (Calls{"warm", "down", "Tap", "up", "escape", "escape"}));
}

TEST_F(HotkeyOnX, ChordIsRecordedWithItsModifiersAndWithheld) {
  std::mutex m;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
  binding::begin_capture([&](std::uint32_t code, std::uint8_t mask) {
    std::lock_guard lock(m);
    got.push_back({code, mask});
  });
  ASSERT_TRUE(tap_->wait_grabs());
  kb_->key(xkey::kControlR, true);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kShiftL, false);
  kb_->key(xkey::kControlR, false);
  for (int i = 0; i < 500 && binding::CAPTURING.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tap_->wait_grabs());
  // None of the chord reached the application in front.
  EXPECT_EQ(settled(), (std::vector<XWitness::Key>{{xkey::kF12, true}, {xkey::kF12, false}}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{40, 3}}));
  }
  EXPECT_EQ(binding::TARGET.load(), 40u);
  EXPECT_EQ(binding::TARGET_MODIFIERS.load(), 3u);

  // The new hotkey works at once; K alone is not it.
  kb_->tap(xkey::kK);
  kb_->key(xkey::kControlL, true);
  kb_->key(xkey::kShiftR, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kShiftR, false);
  kb_->key(xkey::kControlL, false);
  ASSERT_TRUE(engine_->wait_for(3));
  EXPECT_EQ(engine_->take(), (Calls{"warm", "down", "up"}));
  // Every release of the chord's keys has been taken out of those to swallow.
  EXPECT_TRUE(binding::PENDING_UP.get().empty());
}

TEST_F(HotkeyOnX, RightAltHotkeyGoesOnToTheFrontApplication) {
  binding::arm(61, 0);
  kb_->tap(xkey::kAltR);
  ASSERT_TRUE(engine_->wait_for(3));
  EXPECT_EQ(engine_->take(), (Calls{"warm", "down", "up"}));
  // Left Alt is another key, and with Shift held Right Alt is not the hotkey.
  kb_->tap(xkey::kAltL);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kAltR);
  kb_->key(xkey::kShiftL, false);
  auto reached = settled();
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(reached.front(), (XWitness::Key{xkey::kAltR, true}));
  EXPECT_EQ(reached.size(), 10u);
}

}  // namespace
}  // namespace velmorin::platform::macos
