#include "lib/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dictation/state.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_os_shell.hpp"

namespace velmorin::lib {
namespace {

using namespace std::chrono_literals;

// The window events against the recording shell; the main window's desktop is the fake, which
// knows the same windows.
class Events : public ::testing::Test {
 protected:
  Events() {
    desktop_ = std::make_shared<test::FakeDesktop>(engine_.journal);
    parts_ = std::make_shared<test::FakeParts>(engine_.journal);
    a_ = std::make_shared<Application>(
        Application{engine_.app(std::make_shared<dictation::AppState>()), desktop_, parts_});
  }
  std::shared_ptr<os::Window> window(const std::string& label, bool visible) {
    os::WindowOptions o;
    o.label = label;
    auto w = shell_.create_window(o).take();
    if (visible) (void)w->show();
    desktop_->put(label, visible);
    return w;
  }
  bool close(const std::string& label) {
    bool prevent = false;
    os::WindowEvent e{label, os::WindowEventKind::CloseRequested, &prevent};
    handle_window_event(a_, shell_, e);
    return prevent;
  }

  test::FakeOsShell shell_;
  test::FakePorts engine_;
  std::shared_ptr<test::FakeDesktop> desktop_;
  std::shared_ptr<test::FakeParts> parts_;
  ApplicationHandle a_;
};

TEST_F(Events, ClosingMainOrWebAppHidesItAndOthersClose) {
  auto main = window("main", true);
  auto webapp = window("webapp", true);
  auto bar = window("overlay", true);

  // The web app on screen gets the focus when the main window goes.
  EXPECT_TRUE(close("main"));
  EXPECT_FALSE(main->is_visible().value_or(true));
  EXPECT_EQ(engine_.journal->list(), (std::vector<std::string>{"focus webapp"}));

  // Closing the web app while the main window is on screen leaves the main window alone.
  engine_.journal->clear();
  desktop_->put("main", true);
  EXPECT_TRUE(close("webapp"));
  EXPECT_FALSE(webapp->is_visible().value_or(true));
  EXPECT_TRUE(engine_.journal->list().empty());

  EXPECT_FALSE(close("overlay"));
  EXPECT_TRUE(bar->is_visible().value_or(false));  // left to close normally
}

TEST_F(Events, AReopenAskingToDictateStartsTheDictation) {
  int setups = 0;
  auto setup = [&]() -> Result<void> {
    ++setups;
    return ok();
  };
  os::RunEvent ready;
  ready.kind = os::RunEvent::Kind::Ready;
  handle_run_event(a_, ready, setup);
  EXPECT_EQ(setups, 1);

  os::RunEvent again;
  again.kind = os::RunEvent::Kind::Reopen;
  again.args = {"--dictate"};
  handle_run_event(a_, again, setup);
  // Not signed in: the dictation's start asks for sign-in, and nothing else comes forward.
  EXPECT_FALSE(desktop_->exists("main"));
  EXPECT_EQ(engine_.windows->routes.list(),
            (std::vector<std::optional<std::string>>{std::string("sign-in")}));
  EXPECT_EQ(setups, 1);
}

TEST_F(Events, AnExitWaitsOnceForTheDictationsBeingDelivered) {
  auto exit_asked = [&] {
    bool prevent = false;
    os::RunEvent e{os::RunEvent::Kind::ExitRequested, 0, {}, &prevent};
    handle_run_event(a_, e, [] { return ok(); });
    return prevent;
  };
  auto asked_to_exit = [&] {
    auto all = engine_.journal->list();
    return std::count(all.begin(), all.end(), "exit 0");
  };
  // Nothing in delivery: the exit proceeds at once.
  EXPECT_FALSE(exit_asked());

  auto& state = *a_->app->state;
  auto delivery = state.in_delivery.hold();
  auto upload = state.in_delivery.hold();
  EXPECT_TRUE(exit_asked());
  delivery.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked_to_exit(), 0) << "the upload is still running";
  upload.reset();
  EXPECT_TRUE(engine_.journal->wait_until([](const std::vector<std::string>& all) {
    return std::count(all.begin(), all.end(), "exit 0") == 1;
  }));
  // The exit it asks for again proceeds, whatever is under way by then.
  auto late = state.in_delivery.hold();
  EXPECT_FALSE(exit_asked());
}

}  // namespace
}  // namespace velmorin::lib
