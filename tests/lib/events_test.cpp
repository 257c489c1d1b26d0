#include "lib/events.hpp"

#include <gtest/gtest.h>

#include "dictation/state.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_os_shell.hpp"

namespace velmorin::lib {
namespace {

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
  test::FakeShell engine_;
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

TEST_F(Events, AReopenComesForwardAndStartsADictationWhenAsked) {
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
  // Not signed in: the main window without a route, and the dictation's start asks for sign-in.
  EXPECT_TRUE(desktop_->exists("main"));
  EXPECT_EQ(engine_.windows->routes.list(),
            (std::vector<std::optional<std::string>>{std::string("sign-in")}));
  EXPECT_EQ(setups, 1);
}

}  // namespace
}  // namespace velmorin::lib
