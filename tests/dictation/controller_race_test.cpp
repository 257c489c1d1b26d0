// Dictations from gesture to paste against the fakes: starts, the release during a start,
// taps, latching, cancel, pause, the recording cap, a failed start, Quit and the copy.
#include <future>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/engine_fixture.hpp"

namespace velmorin::test {
namespace {

using hotkey::Gesture;
using namespace std::chrono_literals;

std::vector<std::string> flow(Engine& e) {
  return e.lines({"cue", "emit dictation://state", "bar", "paste", "show_main"});
}

TEST(Controller, HoldDictationIsPasted) {
  Engine e;
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  ASSERT_TRUE(e.speak(0.5));
  e.gesture(Gesture::HoldEnd);
  ASSERT_TRUE(e.saw(state_line("idle")));
  EXPECT_EQ(flow(e), (std::vector<std::string>{
                         "cue Start", "bar show", state_line("preparing"), state_line("listening"),
                         state_line("processing"), "cue Stop", "paste words 7168 into 4242",
                         "bar hide", state_line("idle")}));
  EXPECT_FALSE(e.active());
  EXPECT_TRUE(e.desk->streams().front()->wait_closed());
}

// Gestures that arrive while the start is still "preparing".
struct DuringStart {
  std::string name;
  Gesture gesture;
  std::vector<std::string> flow;
  bool stream_closed_unused;  // the start's microphone closes without a recording
};

class WhilePreparing : public ::testing::TestWithParam<DuringStart> {};

TEST_P(WhilePreparing, Gesture) {
  Engine e;
  const auto& c = GetParam();
  e.close_gate();
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(eventually([&] { return e.starts() == 1; }));
  e.gesture(c.gesture);
  e.open_gate();
  ASSERT_TRUE(eventually([&] { return !e.state->starting.load(); }));
  if (!c.stream_closed_unused) {
    ASSERT_TRUE(e.saw(state_line("idle")));
  }
  ASSERT_TRUE(e.idle());
  e.shell.main->settle();
  EXPECT_EQ(flow(e), c.flow);
  EXPECT_TRUE(e.desk->streams().front()->wait_closed());
  // However the start ended, a microphone is ready for the next one.
  EXPECT_TRUE(e.state->ready.with([](const std::optional<dictation::Ready>& r) { return r.has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Controller, WhilePreparing,
    ::testing::Values(
        // The release is remembered: the dictation reaches "listening" and is delivered.
        DuringStart{"HoldReleased", Gesture::HoldEnd,
                    {"cue Start", "bar show", state_line("preparing"), state_line("listening"),
                     state_line("processing"), "cue Stop", "bar hide", state_line("idle")},
                    false},
        DuringStart{"Tap", Gesture::Tap,
                    {"cue Start", "bar show", state_line("preparing"), "bar hide",
                     state_line("idle")},
                    true},
        DuringStart{"DoubleTap", Gesture::DoubleTap,
                    {"cue Start", "bar show", state_line("preparing"), "bar hide",
                     state_line("idle")},
                    true}),
    [](const auto& p) { return p.param.name; });

TEST(Controller, LatchedIgnoresReleaseAndEndsOnDoubleTap) {
  Engine e;
  e.gesture(Gesture::DoubleTap);
  ASSERT_TRUE(e.listening());
  e.gesture(Gesture::HoldEnd);
  e.gesture(Gesture::HoldStart);
  EXPECT_TRUE(e.active());
  EXPECT_EQ(e.starts(), 1u);
  ASSERT_TRUE(e.speak(0.25));
  e.gesture(Gesture::DoubleTap);
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
  EXPECT_EQ(e.state->start_gesture.get(), std::optional<bool>(true));
}

TEST(Controller, StartNeedsSignInThenOnboarding) {
  Engine e;
  e.state->settings.with([](config::Settings& s) {
    s.account_email.reset();
    s.onboarding_complete = false;
  });
  e.gesture(Gesture::DoubleTap);
  e.state->settings.with([](config::Settings& s) { s.account_email = "a@example.test"; });
  e.gesture(Gesture::DoubleTap);
  EXPECT_EQ(flow(e), (std::vector<std::string>{"show_main sign-in", "show_main onboarding"}));
  EXPECT_EQ(e.starts(), 0u);
}

TEST(Controller, CancelAndDiscard) {
  Engine e;
  log::Capture logs;
  EXPECT_FALSE(dictation::cancel(e.app));
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  ASSERT_TRUE(e.speak(0.25));
  EXPECT_TRUE(dictation::cancel(e.app));
  ASSERT_TRUE(e.saw(state_line("idle")));
  e.shell.main->settle();
  // Escape during a start only: no discard cue.
  e.close_gate();
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(eventually([&] { return e.starts() == 2; })) << logs.text();
  EXPECT_TRUE(dictation::cancel(e.app));
  e.shell.main->settle();
  e.open_gate();
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(flow(e), (std::vector<std::string>{
                         "cue Start", "bar show", state_line("preparing"), state_line("listening"),
                         "cue Discard", "bar hide", state_line("idle"), "cue Start", "bar show",
                         state_line("preparing"), "bar hide", state_line("idle")}));
  EXPECT_EQ(e.shell.paste->pastes.size(), 0u);
}

TEST(Controller, PauseStopsTheRecording) {
  Engine e;
  dictation::set_paused(e.app, true);  // nothing active: the status still goes out
  EXPECT_TRUE(e.saw(state_line("paused"), 0ms));
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  dictation::set_paused(e.app, true);
  e.shell.pages->emitted.clear();
  ASSERT_TRUE(e.speak(0.25));
  auto levels = e.shell.pages->payloads(dictation::kLevelEvent);
  ASSERT_FALSE(levels.empty());
  for (const auto& l : levels) EXPECT_EQ(l, "0.0");
  dictation::set_paused(e.app, false);
  e.gesture(Gesture::HoldEnd);
  ASSERT_TRUE(e.saw(state_line("idle")));
  // Only the pre-roll before adoption (none here) could have been recorded: nothing pasted.
  EXPECT_EQ(e.shell.paste->pastes.size(), 0u);
}

TEST(Controller, RecordingCapDeliversOnce) {
  auto t = engine_timings();
  t.recording_cap = 4000;
  Engine e(t);
  log::Capture logs;
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  ASSERT_TRUE(e.speak(1.0));
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
  // 4 frames pass the length test (the last one up to a frame past the cap).
  EXPECT_EQ(e.shell.paste->pastes.list()[0].text, "words 4096");
  auto text = logs.text();
  const std::string warn = "dictation hit the 4000-sample cap; delivering it";
  ASSERT_NE(text.find(warn), std::string::npos);
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);
}

// The cap's finish belongs to its dictation: it does nothing once that one has ended, whether
// the release got to the main thread first or a late frame of a finished capture crosses it.
TEST(Controller, RecordingCapFinishesOnlyItsOwnDictation) {
  auto t = engine_timings();
  t.recording_cap = 4000;
  {
    SCOPED_TRACE("the release first");
    Engine e(t);
    log::Capture logs;
    e.gesture(Gesture::HoldStart);
    ASSERT_TRUE(e.listening());
    ASSERT_TRUE(e.speak(0.2));
    // The main thread is held until the audio past the cap is in, so the release is queued
    // first and cannot end the capture while the rest is still being spoken.
    std::promise<void> gate;
    (void)e.shell.main->post([opened = gate.get_future().share()] { opened.wait(); });
    (void)e.shell.main->post([a = e.app] { dictation::on_gesture(a, Gesture::HoldEnd); });
    const bool spoke = e.speak(1.0);  // past the cap: its finish is posted behind the release
    gate.set_value();
    ASSERT_TRUE(spoke);
    e.shell.main->settle();
    ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
    ASSERT_TRUE(e.idle());
    e.shell.main->settle();
    EXPECT_EQ(flow(e), (std::vector<std::string>{
                           "cue Start", "bar show", state_line("preparing"),
                           state_line("listening"), state_line("processing"), "cue Stop",
                           "paste words 4096 into 4242", "bar hide", state_line("idle")}));
    EXPECT_FALSE(logs.contains("nothing on the air"));
  }
  {
    SCOPED_TRACE("a late frame of a finished capture");
    auto held = t;
    held.flush_limit = 10s;  // the first capture stays open until a buffer answers its flush
    Engine e(held);
    log::Capture logs;
    e.gesture(Gesture::HoldStart);
    ASSERT_TRUE(e.listening());
    auto first = e.desk->last_stream();
    ASSERT_TRUE(e.speak(0.3));  // 4096 samples: at the cap, nothing dropped yet
    e.gesture(Gesture::HoldEnd);
    e.gesture(Gesture::DoubleTap);
    ASSERT_TRUE(eventually([&] { return e.starts() == 2 && e.active() && !e.state->starting.load(); }));
    std::vector<float> late(48'000 * 2, 0.25f);
    ASSERT_TRUE(first->deliver(std::span<const float>(late)));
    ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
    e.shell.main->settle();
    EXPECT_TRUE(e.active());  // the latched dictation records on
    EXPECT_FALSE(logs.contains("the microphone delivered nothing"));
  }
}

TEST(Controller, FailedStartShowsTheErrorThenHides) {
  Engine e;
  e.desk->spec().build_error = "the device is busy";
  log::Capture logs;
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.saw(state_line("idle")));
  auto f = flow(e);
  ASSERT_EQ(f.size(), 7u) << ::testing::PrintToString(f);
  EXPECT_EQ(f[3], "cue Error");
  EXPECT_NE(f[4].find("\"status\":\"error\""), std::string::npos);
  EXPECT_EQ(f[5], "bar hide");
  EXPECT_TRUE(logs.contains("could not start dictation: "));
  EXPECT_FALSE(e.state->starting.load());
  EXPECT_EQ(e.threads->count("velmorin-prepare"), 1u);  // the next start tries it afresh
}

TEST(Controller, InterimOfAnOlderDictationIsDropped) {
  Engine e;
  e.gesture(Gesture::DoubleTap);
  ASSERT_TRUE(e.listening());
  e.gesture(Gesture::DoubleTap);
  ASSERT_TRUE(e.saw(state_line("idle")));
  e.gesture(Gesture::DoubleTap);
  ASSERT_TRUE(eventually([&] { return e.starts() == 2 && e.active() && !e.state->starting.load(); }));
  e.sinks[0](stream::Line{"old", ""});
  e.sinks[1](stream::Line{"new", ""});
  auto interims = e.shell.pages->payloads(dictation::kInterimEvent);
  ASSERT_EQ(interims.size(), 1u);
  EXPECT_NE(interims[0].find("new"), std::string::npos);
}

TEST(Controller, QuitDropsTheRecordingQuietly) {
  Engine e;
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  ASSERT_TRUE(e.speak(0.25));
  e.shell.journal->clear();
  dictation::shutdown(e.app);
  EXPECT_FALSE(e.active());
  EXPECT_TRUE(e.desk->last_stream()->wait_closed());
  EXPECT_EQ(flow(e), std::vector<std::string>{});
}

TEST(Controller, CopyLastOnce) {
  Engine e;
  EXPECT_EQ(dictation::copy_last(e.app).take(), false);
  e.state->last_text.set("to copy");
  EXPECT_EQ(dictation::copy_last(e.app).take(), true);
  EXPECT_EQ(dictation::copy_last(e.app).take(), false);
  e.state->last_text.set("again");
  e.shell.paste->set_copy_error("the clipboard is locked");
  auto r = dictation::copy_last(e.app);
  ASSERT_FALSE(r);
  EXPECT_FALSE(e.state->last_text.get().has_value());
}

TEST(Controller, ProcessingSaysFinishingWhileTheRecogniserIsLive) {
  Engine e;
  e.live = true;
  e.gesture(Gesture::HoldStart);
  ASSERT_TRUE(e.listening());
  e.gesture(Gesture::HoldEnd);
  EXPECT_TRUE(e.saw("emit dictation://state {\"status\":\"processing\",\"message\":\"Finishing…\"}"));
}

}  // namespace
}  // namespace velmorin::test

namespace velmorin::test {
namespace {

// A release that comes at any moment of the start ends the recording: nothing is left active.
TEST(Controller, ReleaseDuringStartIsNeverLost) {
  Engine e;
  for (int i = 0; i < 25; ++i) {
    auto a = e.app;
    (void)e.shell.main->post([a] {
      dictation::on_gesture(a, Gesture::HoldStart);
      dictation::on_gesture(a, Gesture::HoldEnd);
    });
    e.shell.main->settle();
    ASSERT_TRUE(eventually([&] { return !e.state->starting.load(); }));
    e.shell.main->settle();
    ASSERT_FALSE(e.active()) << "round " << i;
  }
  EXPECT_EQ(e.starts(), 25u);
}

// A tap that lands while the start is still telling the pages "listening" finishes after it:
// the bar never reads "processing" and then "listening".
TEST(Controller, TapDuringTheListeningEmitFinishesAfterIt) {
  Engine e;
  std::mutex m;
  std::condition_variable cv;
  bool at_listening = false, go = false;
  e.shell.pages->set_before_emit([&](std::string_view event, const std::string& payload) {
    if (event != dictation::kStateEvent || payload.find("listening") == std::string::npos) return;
    std::unique_lock lock(m);
    at_listening = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  auto a = e.app;
  (void)e.shell.main->post([a] { dictation::on_gesture(a, Gesture::DoubleTap); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return at_listening; }));
  }
  (void)e.shell.main->post([a] { dictation::on_gesture(a, Gesture::Tap); });
  // Gives a finish that does not wait for the emit the time to overtake it.
  (void)e.saw(state_line("processing"), 300ms);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(e.saw(state_line("idle")));
  e.shell.pages->set_before_emit({});
  EXPECT_EQ(e.lines({"emit dictation://state"}),
            (std::vector<std::string>{state_line("preparing"), state_line("listening"),
                                      state_line("processing"), state_line("idle")}));
}

}  // namespace
}  // namespace velmorin::test
