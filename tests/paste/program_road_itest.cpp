// The whole road through the built program: F5 held on the X server, speech into the pipe
// microphone, the recogniser's words typed into the entry of another application in front, the
// user's clipboard given back, the history kept by the service; and the ways a dictation ends
// without typing (Escape, a front window that changed, the program ended).
#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/program_road.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_query.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

const std::string kBar = "Velmorin Dictation";

std::string described(std::int64_t pid) {
  return fmt::format("velmorin-test-w (Velmorin-test-window, pid {})", pid);
}

std::string life_of(Watched& p) {
  auto code = p.wait_exit(0ms);
  return code ? fmt::format("the program ended with status {}", *code) : std::string("the program runs");
}

class ProgramRoad_ : public ProgramRoad {
 protected:
  void SetUp() override {
    ProgramRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = speech("blood pressure is normal");
    ASSERT_TRUE(made) << made.error().chain();
    spoken = made.take();
  }

  StereoAudio spoken;
};

TEST_F(ProgramRoad_, HeldAndLatchedDictationsAreTypedIntoTheFrontWindowAndEscapeTypesNothing) {
  auto& p = start_program();
  auto& notes = open_window("notes");

  // A hold.
  words.hear("Blood pressure is normal.");
  press();
  ASSERT_TRUE(listening(1));
  ASSERT_TRUE(speak(spoken));
  release();
  std::string typed = "Blood pressure is normal.";
  ASSERT_TRUE(notes.wait_entry(typed)) << notes.entry();
  // A window's first answer to the focus probe can outlast the probe's limit on a loaded
  // machine: the keystroke goes out either way, with a copy offered when the field is unknown.
  EXPECT_TRUE(p.wait_for(
      fmt::format("finish: pasted into {}; the keyboard was in ", described(notes.pid()))));
  EXPECT_TRUE(eventually([] { return clipboard_text() == kUsersText; }));
  auto history = kept(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].value("text", ""), "Blood pressure is normal.");
  EXPECT_TRUE(eventually([] { return !x_window_viewable(kBar); }));

  // A double tap latches; a tap ends it. A latched dictation is laid out under the default
  // template.
  words.hear("No known allergies.");
  tap();
  tap();
  ASSERT_TRUE(listening(2));
  ASSERT_TRUE(speak(spoken));
  tap();
  typed += "Progress note\n\nNo known allergies.";
  ASSERT_TRUE(notes.wait_entry(typed)) << notes.entry();
  EXPECT_TRUE(eventually([] { return clipboard_text() == kUsersText; }));
  history = kept(2);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].value("text", ""), "Progress note\n\nNo known allergies.");

  // Escape during a hold: the dictation is dropped.
  words.hear("Nothing of this is kept.");
  const auto mark = p.size();
  press();
  ASSERT_TRUE(listening(3));
  ASSERT_TRUE(speak(spoken));
  keyboard->tap(xkey::kEscape);
  EXPECT_TRUE(p.wait_for("finish: discarding", mark));
  release();
  EXPECT_TRUE(stream_ended(3));
  EXPECT_TRUE(eventually([] { return !x_window_viewable(kBar); }));
  EXPECT_EQ(errors(), std::vector<std::string>{});

  // A logout (SIGTERM) while a finished dictation is being pasted: it is still typed whole and
  // kept, the user's text is given back, and then the program ends, within its grace of 3 s.
  // (The grace is the program's own clock: on a loaded machine hearing the signal and ending
  // take their time too, so the wait for the exit is longer.)
  words.hear("Temperature thirty seven.");
  press();
  ASSERT_TRUE(listening(4));
  ASSERT_TRUE(speak(spoken));
  const auto released = p.size();
  release();
  ASSERT_TRUE(p.wait_for("chars on the clipboard", released));
  const auto signalled = p.size();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0));
  EXPECT_EQ(p.holding("has not finished after", signalled), std::vector<std::string>{});
  EXPECT_TRUE(settings_intact());
  EXPECT_EQ(keys_held(), std::vector<unsigned>{});
  const std::string before = typed;
  typed += "Temperature thirty seven.";
  EXPECT_TRUE(notes.wait_entry(typed, 1s)) << notes.entry();
  auto entries = notes.entries();
  EXPECT_TRUE(std::all_of(std::find(entries.begin(), entries.end(), before), entries.end(),
                          [&](const std::string& e) { return e == before || e == typed; }))
      << notes.entry();
  history = kept(3, 1s);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].value("text", ""), "Temperature thirty seven.");
  EXPECT_TRUE(p.wait_for("previous clipboard contents restored", signalled, 2s));
  for (const auto& h : service->history())
    EXPECT_NE(h.value("text", ""), "Nothing of this is kept.");
  // The window manager holds Alt+Escape; the Escape that ended the dictation was the program's.
  EXPECT_EQ(notes.escapes(), 0u);
}

TEST_F(ProgramRoad_, AWindowThatCameToTheFrontDuringADictationGetsNothing) {
  auto& p = start_program();
  auto& notes = open_window("notes");

  // Another application comes forward during a hold: the text still goes to the one the
  // dictation began in.
  words.hear("Lungs are clear.");
  press();
  ASSERT_TRUE(listening(1));
  auto& chat = open_window("chat");
  ASSERT_TRUE(speak(spoken));
  release();
  ASSERT_TRUE(notes.wait_entry("Lungs are clear.")) << notes.entry();
  EXPECT_TRUE(eventually([] { return clipboard_text() == kUsersText; }));
  EXPECT_TRUE(eventually([] { return !x_window_viewable(kBar); }));

  // The application the dictation began in goes away: nothing is typed into the one now in
  // front, the text waits on the clipboard, the bar shows the failure and the history keeps it.
  words.hear("Heart sounds are normal.");
  press();
  ASSERT_TRUE(listening(2));
  const auto gone = notes.pid();
  windows.erase(windows.begin());
  ASSERT_TRUE(eventually([&] { return front_pid() == chat.pid(); }));
  ASSERT_TRUE(speak(spoken));
  const auto heard = p.size();
  release();
  // A release the program never heard is told apart from a paste that went wrong, with what the
  // X server holds down, and from a program that is no longer there to hear it.
  ASSERT_TRUE(p.wait_for("hotkey release", heard))
      << "keys held on the X server: " << fmt::format("{}", fmt::join(keys_held(), " ")) << "; "
      << life_of(p);
  const std::string refused = fmt::format(
      "could not paste the dictation: the front application changed (now {})", described(chat.pid()));
  ASSERT_TRUE(p.wait_for(refused)) << "the target was " << gone;
  EXPECT_TRUE(eventually([] { return clipboard_text() == "Heart sounds are normal."; }));
  EXPECT_TRUE(x_window_viewable(kBar));
  auto history = kept(2);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].value("text", ""), "Heart sounds are normal.");
  EXPECT_EQ(chat.entries(), std::vector<std::string>{});
  auto errors_seen = errors();
  ASSERT_EQ(errors_seen.size(), 1u) << fmt::format("{}", fmt::join(errors_seen, "\n"));
  EXPECT_NE(errors_seen[0].find(refused), std::string::npos);
}

// The program's first dictation after a start, with GTK's accessibility bridge on in it as on a
// desktop and its web view open: a probe that shared the bridge's bus connection from another
// thread corrupted the heap about once in eight starts. Twenty fresh starts from the desktop's
// menu, one held dictation each into the window the user then went back to.
TEST_F(ProgramRoad_, EveryFreshStartSurvivesItsFirstDictationWithTheAccessibilityBridgeOn) {
  auto& notes = open_window("notes");
  ASSERT_TRUE(answers_on_accessibility_bus(notes.pid()))
      << "the accessibility bus or the test window's bridge is not there";
  std::string typed;
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    auto& p = start_program_in_front();
    auto state = [&p] {
      auto code = p.wait_exit(0ms);
      return code ? fmt::format("the program ended with status {}", *code) : std::string("the program runs");
    };
    ASSERT_TRUE(answers_on_accessibility_bus(p.pid())) << "the program's bridge did not connect; " << state();
    ASSERT_TRUE(bring_forward(notes.pid()));
    const std::string said = fmt::format("Dictation number {}.", start);
    words.hear(said);
    // The key tap starts on a thread of its own after the start's last line: a press before it
    // listens is not seen, nor its release.
    const auto mark = p.size();
    bool started = false;
    for (int tries = 0; tries < 5 && !started; ++tries) {
      press();
      started = p.wait_for("start: the front window is", mark, 3s).has_value();
      if (!started) release();
    }
    ASSERT_TRUE(started) << state();
    ASSERT_TRUE(listening(static_cast<std::size_t>(start))) << state();
    ASSERT_TRUE(speak(spoken)) << state();
    release();
    typed += said;
    ASSERT_TRUE(notes.wait_entry(typed)) << notes.entry() << "; " << state();
    ASSERT_TRUE(p.wait_for("finish: pasted into")) << state();
    ASSERT_EQ(state(), "the program runs");
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.wait_exit(30s), std::optional<int>(0));
    EXPECT_EQ(errors(), std::vector<std::string>{});
    program.reset();
  }
}

}  // namespace
}  // namespace velmorin::test
