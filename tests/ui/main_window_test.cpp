/*
 * Runs show_main and on_main_hidden against a FakeDesktop and compares its journal, a list with a
 * line of text per window step, as a whole, so an extra, missing or reordered step fails the test.
 * The desktop is set up before the call: put places a window with its visibility, and the fail_
 * switches make building or the window steps fail. Each test keeps both the shared pointer, which
 * show_main takes, and a reference for reading the fake.
 */
#include "ui/main_window.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/fake_desktop.hpp"

namespace velmorin::ui {
namespace {

using Lines = std::vector<std::string>;

TEST(MainWindow, ShownTwiceIsBuiltOnceAndGetsTheRouteEachTime) {
  auto desktop_ptr = std::make_shared<test::FakeDesktop>();
  auto& desktop = *desktop_ptr;
  show_main(desktop_ptr, "sign-in");
  show_main(desktop_ptr, "update");
  // Without a route the window is still raised, but no navigate event follows: the journal ends at
  // the focus line.
  show_main(desktop_ptr, std::nullopt);
  EXPECT_EQ(desktop.journal->list(),
            (Lines{"build main", "show main", "unminimize main", "focus main",
                   "emit app://navigate \"sign-in\"",
                   "show main", "unminimize main", "focus main",
                   "emit app://navigate \"update\"",
                   "show main", "unminimize main", "focus main"}));
  auto spec = desktop.built(kMain);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->page, "index.html");
  EXPECT_EQ(spec->title, "Velmorin");
  EXPECT_EQ(std::tie(spec->width, spec->height, spec->min_width, spec->min_height),
            std::make_tuple(560, 720, 460, 560));
  EXPECT_TRUE(spec->resizable);
  EXPECT_FALSE(spec->visible);
  EXPECT_EQ(spec->init_script, "window.__velmorinSeed = { theme: 'dark' };");
}

TEST(MainWindow, ABuildFailureIsOneErrorLineAndNoRoute) {
  log::Capture logs;
  auto desktop_ptr = std::make_shared<test::FakeDesktop>();
  auto& desktop = *desktop_ptr;
  desktop.fail_build = true;
  show_main(desktop_ptr, "settings");
  EXPECT_EQ(desktop.journal->list(), (Lines{"build main"}));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line.substr(22),
            "[velmorin_desktop_lib::ui][ERROR] could not open the main window: "
            "creating the main window: no display");
}

TEST(MainWindow, FailingWindowStepsAreIgnoredAndTheRouteStillGoes) {
  auto desktop_ptr = std::make_shared<test::FakeDesktop>();
  auto& desktop = *desktop_ptr;
  // The window exists already, hidden, so no build line is expected. The fake journals a step even
  // when it fails it.
  desktop.put("main", false);
  desktop.fail_actions = true;
  show_main(desktop_ptr, "onboarding");
  EXPECT_EQ(desktop.journal->list(), (Lines{"show main", "unminimize main", "focus main",
                                            "emit app://navigate \"onboarding\""}));
}

TEST(MainWindow, HiddenMainHandsTheFocusToAVisibleWebAppOnly) {
  struct Row {
    std::optional<std::optional<bool>> webapp;  // none: no such window
    Lines journal;
  };
  // The explicit std::optional<bool> matters: it fills the outer optional, so the window exists
  // even when the inner value is empty. A bare std::nullopt leaves the outer one empty, meaning no
  // window.
  const Row rows[] = {
      {std::nullopt, {}},
      {std::optional<bool>(false), {}},
      {std::optional<bool>(std::nullopt), {}},  // the query fails
      {std::optional<bool>(true), {"focus webapp"}},
  };
  for (const auto& row : rows) {
    auto desktop_ptr = std::make_shared<test::FakeDesktop>();
  auto& desktop = *desktop_ptr;
    if (row.webapp) desktop.put("webapp", *row.webapp);
    on_main_hidden(desktop);
    EXPECT_EQ(desktop.journal->list(), row.journal);
    EXPECT_EQ(is_on_screen(desktop, kWebapp), !row.journal.empty());
  }
}

}  // namespace
}  // namespace velmorin::ui
