// The real program's hotkey where the settings name none (a fresh install) or name a key no X
// server reports (Fn, from a Mac through the account): Right Control, held on the X server,
// dictates into the window in front.
#include <gtest/gtest.h>

#include "support/program_road.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::test {
namespace {

constexpr std::string_view kListeningInstead =
    "the shortcut Fn is not a key this keyboard reports; listening for Right Control instead";

class DefaultHotkey : public ProgramRoad {
 protected:
  void SetUp() override {
    hotkey_x_key = xkey::kControlR;
    ProgramRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = speech("blood pressure is normal");
    ASSERT_TRUE(made) << made.error().chain();
    spoken = made.take();
  }

  // Holds Right Control over a spoken sentence: what the front window was typed.
  void hold_and_speak(TestWindow& window, const std::string& words_heard) {
    words.hear(words_heard);
    press();
    ASSERT_TRUE(listening(1));
    ASSERT_TRUE(speak(spoken));
    release();
    EXPECT_TRUE(window.wait_entry(words_heard)) << window.entry();
  }

  StereoAudio spoken;
};

class FreshInstall : public DefaultHotkey {
 protected:
  FreshInstall() { hotkey_setting.reset(); }
};

class FnFromAMac : public DefaultHotkey {
 protected:
  FnFromAMac() { hotkey_setting = json::Ordered{{"id", "Fn"}}; }
};

TEST_F(FreshInstall, HeldRightControlDictates) {
  auto& p = start_program();
  auto& notes = open_window("notes");
  hold_and_speak(notes, "Blood pressure is normal.");
  EXPECT_TRUE(p.holding("is not a key this keyboard reports").empty());
}

TEST_F(FnFromAMac, RightControlIsListenedForAndTheLogSaysSoOnce) {
  auto& p = start_program();
  ASSERT_TRUE(p.wait_for(kListeningInstead));
  auto& notes = open_window("notes");
  hold_and_speak(notes, "Blood pressure is normal.");
  // The account's record is adopted again at the dictation's start; the line is not repeated.
  EXPECT_EQ(p.holding(kListeningInstead).size(), 1u);
  // The stored key stays the user's.
  EXPECT_NE(read_file(settings_file()).find("\"Fn\""), std::string::npos);
}

}  // namespace
}  // namespace velmorin::test
