// The main window in real WebKitGTK on the test X server, as another client sees its pixels
// from the moment it is mapped.
//
// GTK's loop runs on the process's main thread; the tests run on a thread of their own.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "os/shell.hpp"
#include "support/live_pages.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/x_windows.hpp"
#include "ui/main_window.hpp"
#include "ui/shell_desktop.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

os::Shell* g_shell = nullptr;

constexpr std::uint32_t kDarkPage = 0x171c24;  // the main page's dark background

bool light(std::uint32_t rgb) {
  return ((rgb >> 16) & 0xff) > 0x60 || ((rgb >> 8) & 0xff) > 0x60 || (rgb & 0xff) > 0x60;
}

TEST(MainWindow, ADarkWindowShowsNoLightFrameBeforeItsPagePaints) {
  // Mapped as on a desktop: framed and placed by a window manager.
  auto wm = WindowManager::start();
  ASSERT_TRUE(wm) << wm.error().chain();
  auto desktop = std::make_shared<ui::ShellDesktop>(*g_shell, [] { return std::string("'dark'"); });
  ui::show_main(desktop, "sign-in");

  unsigned long id = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!id && std::chrono::steady_clock::now() < until) {
    for (const auto& w : x_windows_titled("Velmorin"))
      if (w.viewable) id = w.id;
  }
  ASSERT_NE(id, 0u) << "the main window was not mapped";

  // From its first map until the page has drawn its sign-in view, the frame (the corners, which
  // the page leaves empty) is never light.
  struct Light {
    std::uint32_t colour = 0;
    long long first_ms = -1, last_ms = -1;
    int samples = 0;
  } seen;
  bool painted = false;
  const auto mapped = std::chrono::steady_clock::now();
  while (!painted && std::chrono::steady_clock::now() < until) {
    auto shot = x_pixels(id);
    if (shot.rgb.empty()) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - mapped).count();
    for (auto corner : {shot.at(2, 2), shot.at(shot.width - 3, shot.height - 3)}) {
      if (!light(corner)) continue;
      if (seen.samples++ == 0) seen.first_ms = ms;
      seen.colour = corner;
      seen.last_ms = ms;
    }
    std::size_t drawn = 0;
    for (auto p : shot.rgb) drawn += p != kDarkPage && light(p);
    painted = shot.at(2, 2) == kDarkPage && drawn > 500;
  }
  EXPECT_TRUE(painted) << "the page never painted its view";
  EXPECT_EQ(seen.samples, 0) << fmt::format("#{:06x} from {} to {} ms after the map", seen.colour,
                                            seen.first_ms, seen.last_ms);
}

}  // namespace
}  // namespace velmorin::test

int main(int argc, char** argv) {
  return velmorin::test::main_beside_pages(argc, argv,
                                           [](velmorin::os::Shell& shell) { velmorin::test::g_shell = &shell; });
}
