/*
 * Runs launch routing, reopening, the later-launch event and menu dispatch against an engine over
 * a fake service. The shell, the desktop, the parts and the thread hook write to one journal, so
 * window calls, web app openings and thread names can be compared as a single ordered list. A test
 * sets up the account first, then calls one entry point, then reads the journal, the window
 * routes, the log or the service's requests. Lines that may come after the call has returned are
 * waited for; the absence of others is checked once something later has been seen.
 */
#include "lib/launch.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "lib/events.hpp"
#include "support/engine_rig.hpp"
#include "support/fake_desktop.hpp"

namespace velmorin::lib {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The engine over the fake service, with the windows and the other modules' parts recorded in
// one journal, and the engine's threads recorded by name instead of started.
class Launch : public ::testing::Test {
 protected:
  Launch() {
    dictation::AppStateOptions options;
    options.clock = &rig_.clock;
    // The thread's body is dropped and success is reported. A "thread velmorin-prepare" line
    // therefore proves that the engine asked for the thread, not that any of its work ran.
    options.spawn = [this](std::string name, UniqueFunction<void()>) -> Result<void> {
      rig_.shell.journal->push("thread " + name);
      return ok();
    };
    // The rig's state is replaced before shell.app() and Application are built from it; in the
    // other order they would be given a state without this clock and spawn hook.
    rig_.state = std::make_shared<dictation::AppState>(options);
    rig_.state->settings.with([&](config::Settings& s) { s.base_url = rig_.service->base_url(); });
    rig_.app = rig_.shell.app(rig_.state);
    desktop_ = std::make_shared<test::FakeDesktop>(rig_.shell.journal);
    parts_ = std::make_shared<test::FakeParts>(rig_.shell.journal);
    a_ = std::make_shared<Application>(Application{rig_.app, desktop_, parts_});
  }

  // Signing in is one-way: false leaves the rig as it is and does not sign anyone out. The
  // onboarding setting is written either way.
  void account(bool signed_in, bool onboarded) {
    if (signed_in) rig_.sign_in();
    rig_.state->settings.with([&](config::Settings& s) { s.onboarding_complete = onboarded; });
  }
  Lines journal() const { return rig_.shell.journal->list(); }
  // Looks at the journal as it stands now, so a false result means little while another thread may
  // still add the line; wait_for() covers that case.
  bool has(const std::string& line) const {
    auto l = journal();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool wait_for(const std::string& line) const {
    return rig_.shell.journal->wait_until([&](const Lines& l) {
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  // Counts this one path only, so other requests to the service do not disturb the expected
  // number.
  std::size_t bootstrap_requests() const {
    return rig_.service->requests_to("/api/v1/dictation/bootstrap").size();
  }

  // Declared first and so destroyed last: the options hold a pointer to its clock, and the spawn
  // hook reaches its journal through this fixture.
  test::EngineRig rig_;
  std::shared_ptr<test::FakeDesktop> desktop_;
  std::shared_ptr<test::FakeParts> parts_;
  ApplicationHandle a_;
};

struct RouteRow {
  bool background, signed_in, onboarded;
  std::optional<std::string> window;  // "main <route>", "webapp", or none
  bool bootstrap;
};

// Launch already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Routing : public Launch, public ::testing::WithParamInterface<RouteRow> {};

TEST_P(Routing, FirstScreenBootstrapAndMicrophoneFollowTheAccount) {
  const auto& row = GetParam();
  account(row.signed_in, row.onboarded);
  log::Capture logs;
  route_on_launch(a_, row.background);

  // An empty optional compares unequal to the text, so a row without a window falls through to the
  // last branch, where nothing may be built or shown.
  if (row.window == "webapp") {
    EXPECT_TRUE(wait_for("open webapp -"));
    EXPECT_FALSE(has("build main"));
  } else if (row.window) {
    // Drops the five characters of "main ": "main sign-in" leaves "sign-in", and the journal must
    // hold that route in quotes after the event name.
    auto route = row.window->substr(5);
    EXPECT_TRUE(has("build main"));
    EXPECT_TRUE(has("emit app://navigate \"" + route + "\""));
  } else {
    EXPECT_FALSE(has("build main"));
    EXPECT_FALSE(has("show main"));
  }
  if (row.bootstrap) {
    // The first request to arrive may be for another path. The loop then gives the bootstrap up to
    // 500 rounds of 10 ms, about five seconds, before the count must be exactly one.
    EXPECT_TRUE(rig_.service->wait_for_requests(1, 5000ms));
    for (int i = 0; i < 500 && bootstrap_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bootstrap_requests(), 1u);
  } else {
    std::this_thread::sleep_for(100ms);  // a fetch would have begun by now
    EXPECT_EQ(bootstrap_requests(), 0u);
  }
  // The engine is always asked; it opens the microphone ahead only once onboarding is done.
  EXPECT_EQ(has("thread velmorin-prepare"), row.onboarded);
  // Compared with the flag itself, so an ordinary start must also leave this line out of the log.
  EXPECT_EQ(logs.contains("[velmorin_desktop_lib][INFO] started at login: staying in the tray"),
            row.background);
  // Checked after the waits above, which gives a wrongly opened web app some time to reach the
  // journal.
  EXPECT_FALSE(has("open webapp -") && row.window != "webapp");
}

// In these rows the bootstrap follows signed_in alone, with or without background, and the window
// is empty exactly when background is set.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(RouteRow{false, false, false, "main sign-in", false},
                      RouteRow{false, false, true, "main sign-in", false},
                      RouteRow{false, true, false, "main onboarding", true},
                      RouteRow{false, true, true, "webapp", true},
                      RouteRow{true, false, false, std::nullopt, false},
                      RouteRow{true, true, false, std::nullopt, true},
                      RouteRow{true, true, true, std::nullopt, true}));

TEST_F(Launch, AWebAppThatCannotOpenFallsBackToSettings) {
  account(true, true);
  parts_->webapp_opens = false;
  route_on_launch(a_, false);
  // The fallback comes after the failed attempt, so once this line is there the attempt can be
  // looked up without waiting.
  EXPECT_TRUE(wait_for("emit app://navigate \"settings\""));
  EXPECT_TRUE(has("open webapp -"));
}

TEST_F(Launch, ReopenShowsTheWebAppOnlyToAnOnboardedUser) {
  struct Row {
    bool signed_in, onboarded, webapp;
  };
  for (auto row : {Row{false, false, false}, Row{true, false, false}, Row{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << row.signed_in << row.onboarded);
    // Without this, lines from the row before would satisfy or break the checks of the next one.
    rig_.shell.journal->clear();
    rig_.state->settings.with([&](config::Settings& s) {
      // Only the stored e-mail marks the user as signed in here; nothing goes through account() or
      // the rig's sign-in.
      s.account_email = row.signed_in ? std::optional<std::string>("a@b.c") : std::nullopt;
      s.onboarding_complete = row.onboarded;
    });
    reopen(a_);
    if (row.webapp) {
      EXPECT_TRUE(wait_for("open webapp -"));
      EXPECT_FALSE(has("show main"));
    } else {
      EXPECT_TRUE(has("show main"));
      // No route: the page keeps or picks its own view.
      for (const auto& l : journal()) {
        // rfind with position 0 tests for a prefix: npos means that the line does not start with
        // the navigate event.
        EXPECT_EQ(l.rfind("emit app://navigate", 0), std::string::npos);
      }
    }
  }
}

TEST_F(Launch, ALaterLaunchAskingToDictateOnlyStartsTheDictation) {
  account(true, true);
  // A start already on its way: the controller, asked again, says so and starts no task that
  // would outlive the test.
  rig_.state->starting.store(true);
  log::Capture logs;
  os::RunEvent again;
  again.kind = os::RunEvent::Kind::Reopen;
  again.args = {"--dictate"};
  handle_run_event(a_, again, [] { return ok(); });
  EXPECT_TRUE(logs.contains("start ignored: one is already on its way"));

  // A plain later launch brings the web app forward; the one that dictated brought nothing.
  again.args = {};
  handle_run_event(a_, again, [] { return ok(); });
  ASSERT_TRUE(wait_for("open webapp -"));
  auto lines = journal();
  // The journal is not cleared between the two events, so a web app opened by the "--dictate"
  // launch would make this two.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "open webapp -"), 1);
  EXPECT_FALSE(has("show main"));
}

TEST_F(Launch, EachMenuItemDoesItsAction) {
  struct Row {
    std::string id;
    Lines expected;  // in order, among the journal's lines
  };
  // The last two rows expect nothing: an unknown id is ignored, and ids are case-sensitive, so
  // "Quit" does not exit.
  const Row rows[] = {
      {"open", {"open webapp -"}},
      {"history", {"open webapp /dictations"}},
      {"settings", {"show main", "emit app://navigate \"settings\""}},
      {"permissions", {"show main", "emit app://navigate \"onboarding\""}},
      {"update", {"show main", "emit app://navigate \"update\"", "check update"}},
      {"quit", {"exit 0"}},
      {"about", {}},
      {"Quit", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    rig_.shell.journal->clear();
    on_menu(a_, row.id);
    if (!row.expected.empty()) {
      // Waiting for the last expected line is enough, since the lines are expected in order; the
      // full comparison follows.
      EXPECT_TRUE(wait_for(row.expected.back()));
    }
    // rfind(prefix, 0) is 0, hence false, for a line starting with that prefix. Lines about
    // unminimizing, focusing and building are thus left out, and "settings" is reduced to showing
    // the window and navigating.
    Lines seen;
    for (const auto& l : journal())
      if (l.rfind("unminimize", 0) && l.rfind("focus", 0) && l.rfind("build", 0)) seen.push_back(l);
    EXPECT_EQ(seen, row.expected);
  }
}

TEST_F(Launch, DictateGoesToTheController) {
  // Not signed in, the controller's start opens the main window at "sign-in" instead.
  on_menu(a_, "dictate");
  EXPECT_EQ(rig_.shell.windows->routes.list(),
            (std::vector<std::optional<std::string>>{"sign-in"}));
  account(true, false);
  on_menu(a_, "dictate");
  // The list still holds "sign-in" from the first click, so only its last entry belongs to this
  // one.
  EXPECT_EQ(rig_.shell.windows->routes.list().back(), std::optional<std::string>("onboarding"));
}

}  // namespace
}  // namespace velmorin::lib
