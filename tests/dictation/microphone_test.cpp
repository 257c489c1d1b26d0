/*
 * Follows a microphone from being opened early to being claimed by the start of a dictation.
 * `prepare_microphone` leaves an opened but unstarted capture in `ready`, `warm_microphone` has
 * one playing from the key press and reachable through `warm`, and `claim_microphone` uses what
 * fits or opens another. The opening happens on named threads, so the tests wait with `eventually`
 * before they look at a slot or a stream. Expiry follows the rig's clock, which the tests move by
 * hand.
 */
#include "dictation/microphone.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/mic_rig.hpp"

namespace velmorin::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;

template <class T>
bool has(Guarded<std::optional<T>>& slot) {
  // Looks at the slot in place, so that checking it does not take the capture away from a later
  // claim.
  return slot.with([](const std::optional<T>& v) { return v.has_value(); });
}

class Readiness : public ::testing::Test {
 protected:
  // The stream of a device's capture number `n` (0: the first).
  std::shared_ptr<test::FakeStream> stream(const std::shared_ptr<test::FakeDevice>& d, std::size_t n = 0) {
    // The stream is opened on another thread and may not exist yet. If it never appears, the
    // caller gets null.
    eventually([&] { return d->streams().size() > n; });
    auto all = d->streams();
    return all.size() > n ? all[n] : nullptr;
  }
  Result<audio::Capture> claim(std::optional<std::string> id = std::nullopt) {
    return claim_microphone(*rig.state, id);
  }

  // Declared before the rig and so destroyed after it, which keeps the capture in place while the
  // rig shuts down.
  log::Capture logs;
  test::MicRig rig;
};

TEST_F(Readiness, TheKeyPressOpensTheMicrophoneTheStartClaims) {
  warm_microphone(rig.app);
  auto s = stream(rig.desk);
  ASSERT_TRUE(s);
  EXPECT_TRUE(eventually([&] { return s->playing(); }));
  EXPECT_EQ(rig.threads->count("velmorin-warm"), 1u);
  EXPECT_EQ(rig.threads->count("velmorin-warm-reaper"), 1u);

  auto capture = claim();
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_EQ(rig.desk->streams().size(), 1u);  // the warm one, not another
  // Claiming empties the slot. From here the capture belongs to the caller, and letting go of it
  // closes the stream.
  EXPECT_FALSE(has(rig.state->warm));
  { auto done = capture.take(); }
  EXPECT_TRUE(s->wait_closed());
}

// The time allowed lies between 1 s and 1.6 s and counts from the latest press. Counted from the
// first one, the stream would already be closed at the 2 s check.
TEST_F(Readiness, AnUnclaimedWarmMicrophoneIsClosedAfterTheLastPress) {
  warm_microphone(rig.app);
  auto s = stream(rig.desk);
  ASSERT_TRUE(eventually([&] { return s->playing(); }));
  rig.clock.advance(1s);
  warm_microphone(rig.app);  // the second press of a double tap keeps it
  EXPECT_EQ(rig.threads->count("velmorin-warm"), 1u);
  rig.clock.advance(1s);  // 2 s after the first press, 1 s after the last
  // The rig's clock stands still meanwhile; this real pause gives the reaper about 15 looks in
  // which it could wrongly close the stream.
  std::this_thread::sleep_for(30ms);  // the reaper looks every 2 ms
  EXPECT_FALSE(s->closed());

  rig.clock.advance(600ms);
  EXPECT_TRUE(s->wait_closed());
  EXPECT_FALSE(has(rig.state->warm));
  // And the microphone is prepared again for the next dictation, not started.
  auto next = stream(rig.desk, 1);
  ASSERT_TRUE(next);
  EXPECT_TRUE(eventually([&] { return has(rig.state->ready); }));
  EXPECT_FALSE(next->ever_played());
}

TEST_F(Readiness, AMicrophoneChangedWhileTheKeyIsDownIsOpenedInstead) {
  warm_microphone(rig.app);
  // Waiting for the desk stream before the choice changes makes sure that the warm microphone was
  // opened for the old device.
  auto warm = stream(rig.desk);
  rig.choose("fake:lapel");
  auto capture = claim("fake:lapel");
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::dictation][INFO] the microphone changed while "
                            "the key was down; opening the chosen one"));
  EXPECT_TRUE(stream(rig.lapel)->playing());
  EXPECT_TRUE(warm->wait_closed());
}

// A failed warm microphone ends the start with its own error, unlike a prepared one that will not
// play, which is replaced by a fresh capture.
TEST_F(Readiness, AWarmMicrophoneThatFailsFailsTheStart) {
  rig.desk->spec().play_error = "the device is gone";
  warm_microphone(rig.app);
  auto capture = claim();
  ASSERT_FALSE(capture);
  EXPECT_NE(capture.error().chain().find("the device is gone"), std::string::npos);
  EXPECT_EQ(rig.desk->streams().size(), 1u);  // no second attempt
  EXPECT_EQ(rig.lapel->streams().size(), 0u);
}

TEST_F(Readiness, AWarmMicrophoneNotReadyInTimeIsOpenedAfresh) {
  dictation::Timings t = test::MicRig::quick();
  t.claim_wait = 20ms;
  test::MicRig r(t);
  auto [tx, rx] = rt::oneshot<Result<audio::Capture>>();
  // The slot is filled by hand and the test keeps the sending end, so the claim finds a warm
  // microphone that never answers and gives up after its 20 ms.
  r.state->warm.set(Warm{std::nullopt, std::move(rx), r.clock.steady() + 1h});
  auto capture = claim_microphone(*r.state, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_TRUE(logs.contains("[WARN] the microphone opened on the key press was not ready; opening another"));
  EXPECT_TRUE(r.desk->last_stream()->playing());
  // What the warm thread delivers later is dropped.
  auto late = audio::Capture::prepare(std::nullopt);
  ASSERT_TRUE(late);
  auto late_stream = r.desk->last_stream();
  // A false result shows that nobody is receiving any more. The capture must then close its
  // stream, or the device would stay open beside the claimed one.
  EXPECT_FALSE(tx.send(std::move(*late).start()));
  EXPECT_TRUE(late_stream->wait_closed());
}

TEST_F(Readiness, TheStartUsesThePreparedMicrophone) {
  prepare_microphone(rig.app);
  ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
  auto prepared = stream(rig.desk);
  EXPECT_FALSE(prepared->playing());
  // Straight to the start, or through a key press first: the prepared one is started either way.
  for (bool press : {false, true}) {
    SCOPED_TRACE(press ? "after a key press" : "straight");
    // The first pass used up the prepared microphone, so the second needs a new one before the key
    // press.
    if (press) {
      prepare_microphone(rig.app);
      ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
      warm_microphone(rig.app);
    }
    auto before = rig.desk->streams().size();
    auto capture = claim();
    ASSERT_TRUE(capture) << capture.error().chain();
    // An unchanged count proves that the claim started the stream already there and did not open
    // another.
    EXPECT_EQ(rig.desk->streams().size(), before);
    EXPECT_TRUE(rig.desk->last_stream()->playing());
  }
}

TEST_F(Readiness, APreparedMicrophoneThatWillNotStartIsOpenedAfresh) {
  rig.desk->spec().play_error = "the device is busy";
  prepare_microphone(rig.app);
  ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
  // The stream already prepared still fails with the error it was opened under; clearing it here
  // lets only the replacement play.
  rig.desk->spec().play_error.reset();
  auto capture = claim();
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_TRUE(logs.contains("[WARN] the prepared microphone would not start: "));
  EXPECT_EQ(rig.desk->streams().size(), 2u);
  EXPECT_TRUE(rig.desk->last_stream()->playing());
}

TEST_F(Readiness, APreparedMicrophoneForAnotherDeviceIsClosedUnstarted) {
  rig.choose("fake:lapel");
  prepare_microphone(rig.app);
  ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
  auto lapel = stream(rig.lapel);
  // Asking for a different device yields nothing and also gives up the prepared capture, so the
  // slot cannot keep holding a device nobody wants.
  EXPECT_FALSE(take_prepared(*rig.state, "fake:desk").has_value());
  EXPECT_TRUE(lapel->wait_closed());
  EXPECT_FALSE(lapel->ever_played());

  prepare_microphone(rig.app);  // lapel again
  ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
  auto again = stream(rig.lapel, 1);
  rig.choose(std::nullopt);
  prepare_microphone(rig.app);  // the choice moved to the default: the lapel one goes
  EXPECT_TRUE(again->wait_closed());
  EXPECT_FALSE(again->ever_played());
  EXPECT_TRUE(stream(rig.desk));
}

TEST_F(Readiness, PreparingOnlyWhenItIsWanted) {
  rig.state->settings.with([](config::Settings& s) { s.onboarding_complete = false; });
  prepare_microphone(rig.app);
  rig.state->settings.with([](config::Settings& s) { s.onboarding_complete = true; });
  rig.state->starting = true;
  prepare_microphone(rig.app);
  warm_microphone(rig.app);
  rig.state->starting = false;
  // None of the three calls got as far as a thread: the first was stopped by the unfinished
  // onboarding, the other two by the start under way.
  EXPECT_EQ(rig.threads->started.size(), 0u);

  // Two calls in quick succession start one thread; a call with one prepared starts none.
  prepare_microphone(rig.app);
  // Whether the first call is still at work or already done, this one must find that out and leave
  // without a second thread.
  prepare_microphone(rig.app);
  ASSERT_TRUE(eventually([&] { return has(rig.state->ready); }));
  prepare_microphone(rig.app);
  EXPECT_EQ(rig.threads->count("velmorin-prepare"), 1u);
  EXPECT_EQ(rig.desk->streams().size(), 1u);
  EXPECT_FALSE(rig.state->preparing);
}

TEST_F(Readiness, APrepareThatFinishesAfterAStartClosesItsMicrophone) {
  std::optional<UniqueFunction<void()>> held;
  dictation::AppStateOptions o;
  // The thread's body is kept instead of run, so the test can set `starting` exactly between the
  // request to prepare and the opening of the device.
  o.spawn = [&](std::string, UniqueFunction<void()> body) -> Result<void> {
    held = std::move(body);
    return ok();
  };
  auto state = std::make_shared<AppState>(o);
  // Without this `prepare_microphone` would return early and `held` would stay empty.
  state->settings.with([](config::Settings& s) { s.onboarding_complete = true; });
  auto app = rig.shell.app(state);
  prepare_microphone(app);
  ASSERT_TRUE(held);
  state->starting = true;  // a dictation starts while the device is being opened
  (*held)();
  // The body looks at `starting` again once the device is open. Storing the capture now would
  // leave a second one open beside the dictation's own.
  EXPECT_FALSE(has(state->ready));
  EXPECT_FALSE(state->preparing);
  EXPECT_TRUE(rig.desk->last_stream()->wait_closed());
}

TEST_F(Readiness, ThreadsThatCannotStart) {
  {
    // The rig's thread starter shares this list, so it is changed under its mutex.
    std::lock_guard lock(rig.threads->m);
    rig.threads->refused = {"velmorin-prepare", "velmorin-warm"};
  }
  prepare_microphone(rig.app);
  EXPECT_FALSE(rig.state->preparing);  // a later call may try again
  EXPECT_TRUE(logs.contains("[WARN] could not prepare the microphone: could not start thread 'velmorin-prepare'"));
  warm_microphone(rig.app);
  // A refused warm thread must leave the slot empty, or the next claim would wait for a capture
  // that nobody is opening. The reaper is not started either, as there is nothing to watch.
  EXPECT_FALSE(has(rig.state->warm));
  EXPECT_TRUE(logs.contains("[WARN] could not open the microphone ahead of the gesture: could not start thread 'velmorin-warm'"));
  EXPECT_EQ(rig.threads->count("velmorin-warm-reaper"), 0u);

  {
    std::lock_guard lock(rig.threads->m);
    // This replaces the whole list, so the warm thread may start again and only its reaper is
    // refused.
    rig.threads->refused = {"velmorin-warm-reaper"};
  }
  warm_microphone(rig.app);
  EXPECT_TRUE(logs.contains("[WARN] could not watch the warm microphone: could not start thread 'velmorin-warm-reaper'"));
  // Without a reaper the warm microphone waits for a start to claim it.
  auto capture = claim();
  ASSERT_TRUE(capture) << capture.error().chain();
  // A single stream shows that the claim took the unwatched warm microphone.
  EXPECT_EQ(rig.desk->streams().size(), 1u);
}

}  // namespace
}  // namespace velmorin::dictation
