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

  // Ended by SIGTERM in the middle of a paste: whatever is typed is typed whole, and no key stays
  // down.
  words.hear("Temperature thirty seven.");
  press();
  ASSERT_TRUE(listening(4));
  ASSERT_TRUE(speak(spoken));
  const auto released = p.size();
  release();
  ASSERT_TRUE(p.wait_for("chars on the clipboard", released));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(settings_intact());
  EXPECT_EQ(keys_held(), std::vector<unsigned>{});

  // Nothing of the dropped dictation reached the entry, the clipboard or the history.
  auto entries = notes.entries();
  auto whole = std::find(entries.begin(), entries.end(), typed);
  ASSERT_NE(whole, entries.end());
  EXPECT_TRUE(std::all_of(whole, entries.end(), [&](const std::string& e) {
    return e == typed || e == typed + "Temperature thirty seven.";
  })) << notes.entry();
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
  release();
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

}  // namespace
}  // namespace velmorin::test
