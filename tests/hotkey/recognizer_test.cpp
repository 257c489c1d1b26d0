/*
 * Drives the gesture recogniser through scripted key edges on a clock that moves only when a test
 * advances it, and compares the gestures it reports. A Rig wires the recogniser's clock, waits and
 * threads to the manual timers, and its sink appends to a list read afterwards. The table test
 * plays steps in order against a fresh Rig for each case; the later tests call the recogniser
 * directly for the window setting, the timer threads and the log lines.
 */
#include "hotkey/recognizer.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/manual_timers.hpp"

namespace velmorin::hotkey {
namespace {

using namespace std::chrono_literals;
using G = Gesture;

// Both callbacks capture this, so a Rig must stay where it was built. rec is declared last and so
// released first, before the list, the lock and the busy flag its callbacks use.
struct Rig {
  test::ManualTimers timers;
  std::atomic<bool> busy{false};
  std::mutex m;
  std::vector<Gesture> seen;
  std::shared_ptr<Recognizer> rec;

  explicit Rig(std::uint64_t window_ms = 400) {
    // The hold threshold keeps its default, which the sequences below take to be 350 ms.
    RecognizerOptions o;
    o.clock = &timers.clock();
    o.wait_then = timers.wait_then();
    o.spawn = timers.spawn();
    rec = Recognizer::create(
        window_ms, [this] { return busy.load(); },
        [this](Gesture g) {
          std::lock_guard lock(m);
          seen.push_back(g);
        },
        o);
  }
  std::vector<Gesture> gestures() {
    std::lock_guard lock(m);
    return seen;
  }
};

// One step of a key sequence: a press, a release, another key going down, time passing, or a
// dictation starting or ending (what the busy test answers from then on).
struct Step {
  enum Kind { Down, Up, Other, Wait, Busy, Idle } kind;
  std::chrono::milliseconds ms{0};
};
Step down() { return {Step::Down}; }
Step up() { return {Step::Up}; }
Step other() { return {Step::Other}; }
Step wait(int ms) { return {Step::Wait, std::chrono::milliseconds(ms)}; }
Step busy() { return {Step::Busy}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Gesture> expected;
};

// The double-tap window runs from the first key-down to the second, not from the release: 100 ms
// held plus 300 ms up is 400 and counts, 100 plus 301 is 401 and starts a new press. A hold starts
// at exactly 350 ms, so 349 reports nothing. Repeated key-downs do not move that start: 200 plus
// 150 still reaches it.
TEST(Recognizer, GestureSequences) {
  const std::vector<Case> cases = {
      {"hold", {down(), wait(349)}, {}},
      {"hold reaches the threshold", {down(), wait(350), up()}, {G::HoldStart, G::HoldEnd}},
      {"short press while idle", {down(), wait(100), up(), wait(2000)}, {}},
      {"double tap", {down(), wait(100), up(), wait(100), down(), wait(1000), up()},
       {G::DoubleTap}},
      {"second key-down exactly at the window",
       {down(), wait(100), up(), wait(300), down(), up()}, {G::DoubleTap}},
      {"second key-down past the window is a new press",
       {down(), wait(100), up(), wait(301), down(), wait(349)}, {}},
      {"late second press held becomes a hold",
       {down(), wait(100), up(), wait(301), down(), wait(350), up()},
       {G::HoldStart, G::HoldEnd}},
      {"a hold does not open a double tap",
       {down(), wait(400), up(), wait(10), down(), wait(10), up()}, {G::HoldStart, G::HoldEnd}},
      {"tap while a dictation runs", {busy(), down(), wait(100), up()}, {G::Tap}},
      {"a tap during a dictation opens no double tap",
       {busy(), down(), wait(50), up(), wait(50), down(), wait(50), up()}, {G::Tap, G::Tap}},
      {"key repeat neither reports nor restarts the timer",
       {down(), wait(200), down(), down(), wait(150), down(), up()}, {G::HoldStart, G::HoldEnd}},
      {"release just before the timer fires", {down(), wait(349), up(), wait(100)}, {}},
      {"a release before the timer keeps the double tap open",
       {down(), wait(349), up(), wait(50), down(), up()}, {G::DoubleTap}},
      {"the second press of a double tap never holds",
       {down(), up(), down(), wait(1000), up()}, {G::DoubleTap}},
      {"unmatched release", {up(), up()}, {}},
      // The hotkey as a shortcut's modifier (Right Control with C).
      {"another key during a press is no hold", {down(), wait(100), other(), wait(1000), up()}, {}},
      {"nor opens a double tap", {down(), other(), up(), wait(50), down(), up()}, {}},
      {"nor taps while a dictation runs", {busy(), down(), other(), up()}, {}},
      {"another key after the threshold leaves the hold",
       {down(), wait(350), other(), up()}, {G::HoldStart, G::HoldEnd}},
      {"another key in a latched press changes nothing",
       {down(), up(), down(), other(), up(), wait(10), down(), wait(350), up()},
       {G::DoubleTap, G::HoldStart, G::HoldEnd}},
      {"the next press is a press again", {down(), other(), up(), wait(500), down(), wait(350)},
       {G::HoldStart}},
      {"a third quick press after a double tap starts afresh",
       {down(), up(), down(), up(), wait(10), down(), wait(350), up()},
       {G::DoubleTap, G::HoldStart, G::HoldEnd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::Down: rig.rec->edge(true); break;
        case Step::Up: rig.rec->edge(false); break;
        case Step::Other: rig.rec->interrupt(); break;
        case Step::Wait: rig.timers.advance(s.ms); break;
        case Step::Busy: rig.busy = true; break;
        case Step::Idle: rig.busy = false; break;
      }
    }
    // Read straight after the last step without waiting, which relies on advance having run the
    // due timers before it returns.
    EXPECT_EQ(rig.gestures(), c.expected);
  }
}

// The window is read when the second key goes down, not stored at the first. The 200 ms gap is
// inside the initial 400 but outside the new 150, so the second press is a fresh one and becomes a
// hold 350 ms later.
TEST(Recognizer, ChangedWindowAppliesToTheNextPress) {
  Rig rig;
  rig.rec->edge(true);
  rig.rec->edge(false);
  rig.rec->double_tap_ms = 150;
  rig.timers.advance(200ms);
  rig.rec->edge(true);
  EXPECT_EQ(rig.gestures(), std::vector<Gesture>{});
  rig.timers.advance(350ms);
  EXPECT_EQ(rig.gestures(), std::vector<Gesture>{G::HoldStart});
}

// UINT64_MAX does not fit a signed 64-bit count of milliseconds; converted to one it would be -1
// and no gap would count. Here a year between the presses is still a double tap, reported on the
// key-down.
TEST(Recognizer, AWindowTooLargeForADurationAlwaysCounts) {
  Rig rig(UINT64_MAX);
  rig.rec->edge(true);
  rig.rec->edge(false);
  rig.timers.advance(std::chrono::hours(24 * 365));
  rig.rec->edge(true);
  EXPECT_EQ(rig.gestures(), std::vector<Gesture>{G::DoubleTap});
}

TEST(Recognizer, HoldTimerRunsOnItsOwnThreadPerPress) {
  Rig rig;
  rig.rec->edge(true);
  rig.rec->edge(true);  // repeat: no second timer
  rig.rec->edge(false);
  rig.rec->edge(true);  // second tap: no timer
  EXPECT_EQ(rig.timers.spawned(), std::vector<std::string>{"velmorin-hold"});
}

// Without its timer a press cannot become a hold: after 1000 ms it is still Undecided. The busy
// flag is raised only after the key went down, so the Tap shows that its value at the release
// decides.
TEST(Recognizer, ATimerThatCannotStartLeavesTapsWorking) {
  log::Capture logs;
  Rig rig;
  rig.timers.fail_spawns = true;
  rig.rec->edge(true);
  rig.timers.advance(1000ms);
  EXPECT_EQ(rig.rec->press(), Press::Undecided);
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::hotkey][ERROR] could not arm the hold timer: "
                            "could not start thread 'velmorin-hold'"));
  rig.busy = true;
  rig.rec->edge(false);
  EXPECT_EQ(rig.gestures(), std::vector<Gesture>{G::Tap});
}

TEST(Recognizer, LogsPressesAndReleases) {
  log::Capture logs;
  Rig rig;
  rig.rec->edge(true);
  rig.timers.advance(350ms);
  rig.rec->edge(false);
  rig.rec->edge(true);
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::hotkey][INFO] hotkey press: second tap false"));
  EXPECT_TRUE(logs.contains("hotkey release: was Holding, recording false"));
}

}  // namespace
}  // namespace velmorin::hotkey
