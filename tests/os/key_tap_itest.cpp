// The keyboard tap on the test X server: keys injected with XTest arrive as macOS codes and
// flags, and the keys the handler names are withheld from the focused window of another client.

#include <mutex>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "os/accessibility.hpp"
#include "os/key_tap.hpp"
#include "support/x_grab.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::os {
namespace {

using namespace std::chrono_literals;
using test::XKeyboard;
using test::XWitness;
namespace xkey = test::xkey;
using T = KeyEventType;

// Runs on the tap's side: each event goes down the channel and is answered Pass, so what is
// withheld depends on swallow() alone. The test thread changes want_ while the tap reads it, and
// m_ guards both that and asked_.
class Recorder final : public TapHandler {
 public:
  explicit Recorder(rt::Sender<KeyEvent> tx) : tx_(std::move(tx)) {}
  TapVerdict on_event(const KeyEvent& e) override {
    tx_.send(e);
    return TapVerdict::Pass;
  }
  // The count and the copy are made under one lock, so an ask counted after a change has surely
  // returned the new value.
  Swallow swallow() override {
    std::lock_guard lock(m_);
    ++asked_;
    return want_;
  }
  // Blocks until the tap has asked twice more, or records a failure after 500 waits of 2 ms, about
  // a second. With asked_ at 7 the target is 9: ask 8 hands over the new keys, and ask 9 shows the
  // tap has come round again. It must not be called from the tap's own thread, which would then
  // wait for itself.
  void want(Swallow s) {
    std::unique_lock lock(m_);
    want_ = std::move(s);
    // The grab is in place once the tap has asked twice after the change.
    auto target = asked_ + 2;
    // swallow() needs m_ to move asked_ on, so the lock is held only for each look at the count
    // and never while sleeping.
    lock.unlock();
    for (int i = 0; i < 500; ++i) {
      lock.lock();
      bool done = asked_ >= target;
      lock.unlock();
      if (done) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the tap never asked what to swallow";
  }

 private:
  rt::Sender<KeyEvent> tx_;
  std::mutex m_;
  Swallow want_;
  long asked_ = 0;
};

// Keys go in through kb_ on the test's thread and come back through rx_ from the tap's thread.
// Events queue in order, so a test has to read or drain those of one stage before it checks the
// next.
class KeyTapOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tap = create_key_tap();
    ASSERT_TRUE(tap) << tap.error().chain();
    tap_ = tap.take();
    ASSERT_TRUE(tap_->attach());
    auto [tx, rx] = rt::channel<KeyEvent>();
    rx_ = std::move(rx);
    recorder_ = std::make_unique<Recorder>(std::move(tx));
    // The thread uses tap_ and recorder_ through `this`, so both are set before it starts and have
    // to stay until TearDown has joined it.
    auto t = start_thread({"velmorin-hotkey"}, [this] { tap_->run(*recorder_); });
    ASSERT_TRUE(t);
    thread_ = t.take();
    auto kb = XKeyboard::open();
    ASSERT_TRUE(kb) << kb.error().chain();
    kb_ = kb.take();
    // Changing nothing still waits for two asks, so no key is injected before the tap listens.
    recorder_->want({});  // the loop is running
  }
  // The join waits for run() to return, so stop() comes first. GoogleTest calls this even after a
  // failed ASSERT in SetUp, when tap_ may still be null.
  void TearDown() override {
    if (tap_) tap_->stop();
    thread_.join();
  }
  void expect_escape_withheld_beside_alt_escape();
  // Takes the oldest unread event. After 5 s without one it records a failure and returns a
  // default event, so even a call whose result is dropped checks that an event came.
  KeyEvent next() {
    auto e = rx_.recv_blocking_for(5s);
    if (!e) {
      ADD_FAILURE() << "no key event reached the tap";
      return {};
    }
    return *e;
  }

  // Members are destroyed from the last to the first, so thread_ goes before the recorder and the
  // tap that its function uses.
  std::shared_ptr<KeyTap> tap_;
  std::unique_ptr<Recorder> recorder_;
  rt::Receiver<KeyEvent> rx_;
  Thread thread_;
  std::unique_ptr<XKeyboard> kb_;
};

TEST_F(KeyTapOnX, InjectedKeysArriveAsMacCodesAndFlags) {
  kb_->tap(xkey::kF5);
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 96, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 96, 0}));

  // A modifier gives FlagsChanged both ways, with the flags as they stand after the change: set on
  // the press, 0 on the release.
  kb_->tap(xkey::kAltR);
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 61, kFlagAlternate}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 61, 0}));

  // Flags add up and fall away one by one: Control, then Control with Shift for both K events,
  // then Control alone once Shift is up, then 0.
  kb_->key(xkey::kControlL, true);
  kb_->key(xkey::kShiftR, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kShiftR, false);
  kb_->key(xkey::kControlL, false);
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 59, kFlagControl}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 60, kFlagControl | kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 40, kFlagControl | kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 40, kFlagControl | kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 60, kFlagControl}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 59, 0}));

  // Scroll Lock arrives as kUnknownKeyBase plus its X code, the same sum on press and release.
  kb_->tap(xkey::kScrollLock);
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, kUnknownKeyBase + xkey::kScrollLock, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, kUnknownKeyBase + xkey::kScrollLock, 0}));
}

TEST_F(KeyTapOnX, SwallowedKeysDoNotReachTheFocusedClient) {
  auto w = XWitness::open();
  ASSERT_TRUE(w) << w.error().chain();
  auto witness_ptr = w.take();
  auto& witness = *witness_ptr;
  // The release of F12 ends each batch. The keys arrive in order, so a withheld key that leaked
  // would stand before it in the list, and its absence is shown without a timeout.
  XWitness::Key marker{xkey::kF12, false};

  // Nothing swallowed: the other client sees the key.
  kb_->tap(xkey::kEscape);
  kb_->tap(xkey::kF12);
  EXPECT_EQ(witness.keys_until(marker),
            (std::vector<XWitness::Key>{{xkey::kEscape, true}, {xkey::kEscape, false},
                                        {xkey::kF12, true}, {xkey::kF12, false}}));
  // Drains the presses and releases of Escape and F12.
  for (int i = 0; i < 4; ++i) next();

  // Escape withheld, with or without modifiers; the tap still sees it; F5 passes.
  recorder_->want({false, {53}});
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, false);
  kb_->tap(xkey::kF5);
  kb_->tap(xkey::kF12);
  // Ten events were injected and the witness gets six: the four of the two Escape taps are
  // missing, while the Shift around the second one still passes.
  EXPECT_EQ(witness.keys_until(marker),
            (std::vector<XWitness::Key>{{xkey::kShiftL, true},
                                        {xkey::kShiftL, false},
                                        {xkey::kF5, true},
                                        {xkey::kF5, false},
                                        {xkey::kF12, true},
                                        {xkey::kF12, false}}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 53, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 53, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 56, kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 53, kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 53, kFlagShift}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 56, 0}));
  // The four left are F5 and F12, down and up.
  for (int i = 0; i < 4; ++i) next();

  // Every key withheld (a hotkey being recorded): a chord of Ctrl and K never reaches it.
  recorder_->want({true, {}});
  kb_->key(xkey::kControlL, true);
  kb_->tap(xkey::kK);
  kb_->key(xkey::kControlL, false);
  // Lifted before the marker is sent, since F12 would otherwise be withheld too and the witness
  // would never see its end.
  recorder_->want({});
  kb_->tap(xkey::kF12);
  EXPECT_EQ(witness.keys_until(marker),
            (std::vector<XWitness::Key>{{xkey::kF12, true}, {xkey::kF12, false}}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 59, kFlagControl}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 40, kFlagControl}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 40, kFlagControl}));
  EXPECT_EQ(next(), (KeyEvent{T::FlagsChanged, 59, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 111, 0}));
}

// A window manager's Alt+Escape: the server refuses a grab of Escape with any modifier.
void KeyTapOnX::expect_escape_withheld_beside_alt_escape() {
  // Held before the first want(), so the tap meets the combination already taken when it grabs.
  auto binding = test::XKeyGrab::hold(xkey::kEscape, test::kAltModifier);
  ASSERT_TRUE(binding) << binding.error().chain();
  auto w = XWitness::open();
  ASSERT_TRUE(w) << w.error().chain();
  auto witness = w.take();
  recorder_->want({false, {53}});
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, true);
  kb_->tap(xkey::kEscape);
  kb_->key(xkey::kShiftL, false);
  kb_->tap(xkey::kF12);
  EXPECT_EQ(witness->keys_until({xkey::kF12, false}),
            (std::vector<XWitness::Key>{{xkey::kShiftL, true},
                                        {xkey::kShiftL, false},
                                        {xkey::kF12, true},
                                        {xkey::kF12, false}}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 53, 0}));
  EXPECT_EQ(next(), (KeyEvent{T::KeyUp, 53, 0}));
  // Six are left of the eight: Shift down, Escape down and up, Shift up, F12 down and up.
  for (int i = 0; i < 6; ++i) next();

  // Every key withheld (a hotkey being recorded), that one too.
  recorder_->want({true, {}});
  kb_->tap(xkey::kEscape);
  kb_->tap(xkey::kK);
  recorder_->want({});
  kb_->tap(xkey::kF12);
  EXPECT_EQ(witness->keys_until({xkey::kF12, false}),
            (std::vector<XWitness::Key>{{xkey::kF12, true}, {xkey::kF12, false}}));
  // One event is enough to show that the tap still saw Escape; the others stay unread as the
  // function ends.
  EXPECT_EQ(next(), (KeyEvent{T::KeyDown, 53, 0}));
}

TEST_F(KeyTapOnX, EscapeIsWithheldWhileAnotherClientHoldsItWithAModifier) {
  // A failed ASSERT in the helper leaves only the helper, so the call stands last and nothing runs
  // after a half-made setup.
  expect_escape_withheld_beside_alt_escape();
}

// Xlib keeps one error handler for the whole process. This one goes in after SetUp has started the
// tap, so it is the newest when the helper's grabs are made.
TEST_F(KeyTapOnX, AToolkitsErrorHandlerDoesNotHideARefusedGrab) {
  // The toolkit's handler in place while the tap grabs: the refusal still reaches the tap.
  test::ForeignErrorHandler toolkit;
  expect_escape_withheld_beside_alt_escape();
}

// The grab is asked again at every dictation's start: the refusal is said once, and names what
// the other program holds.
TEST_F(KeyTapOnX, ARefusedGrabIsSaidOnceNamingTheCombination) {
  log::Capture cap;
  auto binding = test::XKeyGrab::hold(xkey::kEscape, test::kAltModifier);
  ASSERT_TRUE(binding) << binding.error().chain();
  // Each want() waits for the tap to take the change, so the three rounds are three separate
  // requests for Escape and not one merged change.
  for (int i = 0; i < 3; ++i) {
    recorder_->want({false, {53}});
    recorder_->want({});
  }
  const std::string said =
      "[velmorin_desktop_lib::os][WARN] could not grab the keys to swallow: another program holds "
      "Alt+Escape";
  auto text = cap.text();
  EXPECT_NE(text.find(said), std::string::npos) << text;
  // The first and last match being the same place means one occurrence. With no match both are
  // npos and equal too, which is why the check above comes first.
  EXPECT_EQ(text.find("could not grab"), text.rfind("could not grab")) << text;
}

TEST(Accessibility, TrustedWithTheTestDisplay) { EXPECT_TRUE(accessibility_trusted()); }

}  // namespace
}  // namespace velmorin::os
