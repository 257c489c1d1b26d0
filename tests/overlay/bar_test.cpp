#include "overlay/bar.hpp"

#include <gtest/gtest.h>

#include "support/fake_os_shell.hpp"

namespace velmorin::test {
namespace {

TEST(BarPlacement, CentredWithItsBottomEdgeAboveTheMonitorsBottom) {
  struct Case {
    os::Monitor monitor;
    os::LogicalPoint expected;
  };
  const std::vector<Case> cases = {
      {{{0, 0}, {1280, 800}, 1, true}, {225, 572}},
      // A second monitor to the right, at scale 2.
      {{{1920, 0}, {2560, 1440}, 2, false}, {1185, 492}},
      {{{0, 1080}, {1920, 1080}, 1, false}, {545, 1080 + 1080 - 228}},
      {{{-1280, 0}, {1280, 1024}, 1, false}, {-1280 + 225, 1024 - 228}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::placement(c.monitor), c.expected);
}

struct Bar : ::testing::Test {
  FakeOsShell shell;
  void SetUp() override {
    overlay::PICKER_OPEN = false;
    shell.monitor_list = {os::Monitor{{0, 0}, {1920, 1080}, 1, true},
                          os::Monitor{{1920, 0}, {2560, 1440}, 2, false}};
  }
  FakeOsWindow& bar() { return *shell.fake_window("overlay"); }
};

TEST_F(Bar, ShowsBuiltOnceAsAPanelOnTheMonitorUnderThePointer) {
  shell.cursor = os::PhysicalPoint{2500, 300};
  ASSERT_TRUE(overlay::show(shell));
  auto& w = bar();
  EXPECT_EQ(w.options.title, "Velmorin Dictation");
  EXPECT_TRUE(w.options.panel);
  EXPECT_TRUE(w.options.transparent);
  EXPECT_FALSE(w.options.resizable);
  EXPECT_FALSE(w.options.decorated);
  auto* view = shell.fake_webview("overlay");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->committed, "velmorin://localhost/overlay.html");
  EXPECT_TRUE(view->options.transparent);
  EXPECT_FALSE(view->options.focus);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_EQ(w.size, (os::LogicalSize{830, 132}));
  EXPECT_EQ(w.position, (os::LogicalPoint{1185, 492}));

  // The pointer cannot be read, or is on no monitor: the primary one.
  for (auto cursor : {std::optional<os::PhysicalPoint>{}, std::optional(os::PhysicalPoint{-5, 9})}) {
    shell.cursor = cursor;
    ASSERT_TRUE(overlay::show(shell));
    EXPECT_EQ(bar().position, (os::LogicalPoint{545, 1080 - 228}));
  }
  // Without any monitor it shows where it was.
  shell.monitor_list.clear();
  bar().calls.clear();
  ASSERT_TRUE(overlay::show(shell));
  EXPECT_EQ(bar().calls, (std::vector<std::string>{"set_inner_size 830x132", "show"}));
}

TEST_F(Bar, BuildFailureAndHideBeforeBuildingChangeNothing) {
  overlay::hide(shell);
  shell.drain();
  EXPECT_EQ(shell.window("overlay"), nullptr);

  shell.fail_create = true;
  auto r = overlay::show(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating the dictation bar");
  EXPECT_EQ(shell.window("overlay"), nullptr);
}

TEST_F(Bar, PickerGrowsKeepingTheBottomAndLendsTheKeyboardWhileOpen) {
  shell.cursor = os::PhysicalPoint{100, 100};
  ASSERT_TRUE(overlay::show(shell));
  auto& w = bar();
  w.calls.clear();
  const double bottom = w.position.y + w.size.height;

  overlay::set_picker_open(shell, true);
  EXPECT_TRUE(overlay::PICKER_OPEN);
  shell.drain();
  EXPECT_EQ(w.size, (os::LogicalSize{830, 440}));
  EXPECT_EQ(w.position.x, 545);
  EXPECT_EQ(w.position.y + w.size.height, bottom);
  EXPECT_TRUE(w.keyboard);
  EXPECT_EQ(w.calls.back(), "take_keyboard");

  // Opening again: the height is already there, nothing moves.
  w.calls.clear();
  overlay::set_picker_open(shell, true);
  shell.drain();
  EXPECT_EQ(w.calls, (std::vector<std::string>{"take_keyboard"}));

  w.calls.clear();
  overlay::set_picker_open(shell, false);
  EXPECT_FALSE(overlay::PICKER_OPEN);
  shell.drain();
  ASSERT_FALSE(w.calls.empty());
  EXPECT_EQ(w.calls.front(), "give_keyboard_back");
  EXPECT_EQ(w.size, (os::LogicalSize{830, 132}));
  EXPECT_EQ(w.position.y + w.size.height, bottom);

  // Closing while it does not have the keyboard: only the shrink.
  overlay::set_picker_open(shell, true);
  shell.drain();
  w.keyboard = false;
  w.calls.clear();
  overlay::set_picker_open(shell, false);
  shell.drain();
  EXPECT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], "set_inner_size 830x132");

  // Show while the picker is open resets the flag and the size; hide clears the flag too.
  overlay::set_picker_open(shell, true);
  shell.drain();
  ASSERT_TRUE(overlay::show(shell));
  EXPECT_FALSE(overlay::PICKER_OPEN);
  EXPECT_EQ(w.size, (os::LogicalSize{830, 132}));
  overlay::set_picker_open(shell, true);
  overlay::hide(shell);
  EXPECT_FALSE(overlay::PICKER_OPEN);
  shell.drain();
  EXPECT_FALSE(w.visible);
}

// The X server confirms a resize some time after it is asked, and the bar's page can report the
// picker closed late (a hide with the picker open blurs it).
TEST_F(Bar, AResizeNotYetConfirmedStillKeepsTheBottomEdge) {
  shell.cursor = os::PhysicalPoint{100, 100};
  ASSERT_TRUE(overlay::show(shell));
  auto& w = bar();
  const os::LogicalPoint collapsed = w.position;
  const double bottom = collapsed.y + 132;

  // Opened and closed at once: the window still reads its small size.
  w.confirmed_size = os::LogicalSize{830, 132};
  overlay::set_picker_open(shell, true);
  shell.drain();
  overlay::set_picker_open(shell, false);
  shell.drain();
  EXPECT_EQ(w.size, (os::LogicalSize{830, 132}));
  EXPECT_EQ(w.position, collapsed);

  // Open, then shown again, then the page's late close: the bar stays collapsed in its place.
  w.confirmed_size.reset();
  overlay::set_picker_open(shell, true);
  shell.drain();
  w.confirmed_size = os::LogicalSize{830, 440};
  ASSERT_TRUE(overlay::show(shell));
  overlay::set_picker_open(shell, false);
  shell.drain();
  EXPECT_EQ(w.size, (os::LogicalSize{830, 132}));
  EXPECT_EQ(w.position.y + 132, bottom);
}

TEST_F(Bar, ScaledWindowResizesInLogicalPoints) {
  ASSERT_TRUE(overlay::show(shell));
  auto& w = bar();
  w.scale = 2;
  w.position = {100, 500};
  overlay::resize_keeping_bottom(w, 132, 440);
  EXPECT_EQ(w.size.height, 440);
  EXPECT_EQ(w.position, (os::LogicalPoint{100, 500 + 132 - 440}));
  // Under half a point is no change.
  w.calls.clear();
  overlay::resize_keeping_bottom(w, 440, 440.4);
  EXPECT_TRUE(w.calls.empty());
}

}  // namespace
}  // namespace velmorin::test
