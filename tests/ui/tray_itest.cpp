// The real program's tray icon beside each kind of tray host a desktop runs, under a window
// manager, with GLib's criticals made fatal: a misuse of the toolkit ends the program here
// instead of leaving a line in a terminal nobody reads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kUp = 111, kReturn = 36;  // X key codes

class TrayHost_ : public ProgramHome {
 protected:
  void SetUp() override {
    ProgramHome::SetUp();
    if (IsSkipped()) return;
    auto started = WindowManager::start();
    ASSERT_TRUE(started) << started.error().chain();
    wm_ = std::move(started.value());
  }

  // Starts at login, as it does on a desktop with a tray; the program alone aborts at a critical.
  Program launch_in_tray() {
    ScopedEnv fatal("G_DEBUG", "fatal-criticals");
    auto p = launch({"--background"});
    EXPECT_TRUE(said(p, "started at login: staying in the tray"));
    return p;
  }

  std::unique_ptr<WindowManager> wm_;
};

// A panel's system tray sizes the icons it embeds. The icon stays, and its menu opens on a click
// and answers the keyboard: its last item quits.
TEST_F(TrayHost_, AnXEmbedTrayKeepsTheIconAndItsMenuAnswers) {
  auto tray = Program::start("velmorin-xembed-tray", {});
  ASSERT_TRUE(tray) << tray.error().chain();
  ASSERT_TRUE(tray->read_until("watching"));
  auto p = launch_in_tray();
  auto docked = tray->read_until("docked", kProgramStart);
  ASSERT_TRUE(docked);

  const unsigned long id = std::stoul(docked->substr(7));
  // Its image shows: more than the tray's own colour.
  EXPECT_TRUE(eventually([&] {
    auto shown = x_pixels(id).rgb;
    return std::set<std::uint32_t>(shown.begin(), shown.end()).size() > 1;
  })) << "an empty icon";

  // The tray sized the icon before it said so: the click reaches the program after that.
  std::optional<XBox> icon;
  ASSERT_TRUE(eventually([&] { return (icon = x_geometry_of(id)).has_value(); }))
      << "no icon in the tray";
  x_click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(eventually([] {
    for (const auto& w : x_windows_typed("_NET_WM_WINDOW_TYPE_POPUP_MENU"))
      if (w.viewable) return true;
    return false;
  })) << "no menu; the program "
      << (p.wait_exit(1s) ? "has ended" : "still runs");

  auto keyboard = XKeyboard::open();
  ASSERT_TRUE(keyboard) << keyboard.error().chain();
  (*keyboard)->tap(kUp);
  (*keyboard)->tap(kReturn);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
}

// Where a StatusNotifier host runs, the item registers there and its menu's Quit ends the program.
TEST_F(TrayHost_, AStatusNotifierHostKeepsTheItemAndItsQuitEndsTheProgram) {
  auto watcher = Program::start("velmorin-sni-watcher", {});
  ASSERT_TRUE(watcher) << watcher.error().chain();
  ASSERT_TRUE(watcher->read_until("watching"));
  auto p = launch_in_tray();
  ASSERT_TRUE(watcher->read_until("registered", kProgramStart));
  ASSERT_TRUE(watcher->read_until("menu-end", 20s));

  ASSERT_TRUE(watcher->write_line("click Quit Velmorin"));
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace velmorin::test
