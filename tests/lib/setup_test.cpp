/*
 * Runs setup_app over steps that only write down their names, so the order of a start can be
 * compared as a list. One test checks the common sequence and the ending chosen by the flags, the
 * other that a tray failure stops everything after it.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/fake_ports.hpp"

namespace velmorin::lib {
namespace {

using Lines = std::vector<std::string>;

struct RecordingSteps final : Steps {
  Lines calls;
  // Must be set before setup_app runs, because build_tray reads the settings through it.
  dictation::AppState* state = nullptr;
  bool tray_fails = false;

  void install_panic_hook() override { calls.push_back("panic hook"); }
  config::Settings load_settings() override {
    calls.push_back("load settings");
    config::Settings s;
    // A marker that the tray step looks for: "tray -" in the list would mean that the loaded
    // settings had not reached the state yet.
    s.account_email = "loaded@example.com";
    return s;
  }
  Result<void> build_tray() override {
    // The settings are in place before the tray and everything after it read them.
    calls.push_back("tray " + state->settings.get().account_email.value_or("-"));
    // The call is recorded before it fails, so a failed tray still appears as the last entry.
    if (tray_fails) return Error("no menu");
    return ok();
  }
  void install_app_menu() override { calls.push_back("app menu"); }
  void sync_autostart() override { calls.push_back("autostart"); }
  void build_bar() override { calls.push_back("bar"); }
  void install_hotkey() override { calls.push_back("hotkey"); }
  void route_on_launch() override { calls.push_back("route"); }
  void watch_updates(bool may_install) override {
    calls.push_back(may_install ? "updates may install" : "updates only check");
  }
  void start_dictation() override { calls.push_back("dictate"); }
};

TEST(Setup, StepsRunInOrderAndTheFlagsShapeTheEnd) {
  const Lines common = {"panic hook", "load settings", "tray loaded@example.com", "app menu",
                        "autostart", "bar", "hotkey", "route"};
  struct Row {
    SetupFlags flags;
    Lines tail;
    std::string start_line;
  };
  // The first flag marks a start at login: it changes the log line and limits updates to checking.
  // The second adds "dictate" at the very end. With both set the tail is "updates only check",
  // "dictate".
  const Row rows[] = {
      {{false, false}, {"updates may install"}, "Velmorin 0.1.17 starting"},
      {{true, false}, {"updates only check"}, "Velmorin 0.1.17 starting (at login)"},
      {{false, true}, {"updates may install", "dictate"}, "Velmorin 0.1.17 starting"},
      {{true, true}, {"updates only check", "dictate"}, "Velmorin 0.1.17 starting (at login)"},
  };
  for (const auto& row : rows) {
    // A new capture, state and recorder for each row, so that records[0] is this row's start line
    // and calls begins empty.
    log::Capture logs;
    dictation::AppState state;
    RecordingSteps steps;
    steps.state = &state;
    ASSERT_TRUE(setup_app(state, steps, "0.1.17", row.flags));
    Lines want = common;
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(steps.calls, want);
    auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].target, "velmorin_desktop_lib");
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].message, row.start_line);
  }
}

TEST(Setup, ATrayFailureEndsTheStartThere) {
  dictation::AppState state;
  RecordingSteps steps;
  steps.state = &state;
  steps.tray_fails = true;
  // The dictate flag is set on purpose: even a requested dictation must not start once the tray
  // has failed.
  auto r = setup_app(state, steps, "0.1.17", {false, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no menu");
  EXPECT_EQ(steps.calls, (Lines{"panic hook", "load settings", "tray loaded@example.com"}));
}

}  // namespace
}  // namespace velmorin::lib
