/*
 * Describes the main window and brings it forward through the Desktop interface. show_main hands
 * the work to the main thread, where the window is built if absent, then shown, unminimized and
 * focused, and last the route is sent to the pages.
 */
#include "ui/main_window.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "bridge/router.hpp"

namespace velmorin::ui {

WindowSpec main_window_spec(std::string_view palette) {
  WindowSpec s;
  s.label = kMain;
  s.page = "index.html";
  s.title = "Velmorin";
  s.width = 560;
  s.height = 720;
  s.min_width = 460;
  s.min_height = 560;
  s.resizable = true;
  s.visible = false;
  // The palette goes in unquoted as script, so a literal must bring its own quotes: 'dark' gives {
  // theme: 'dark' }.
  s.init_script = "window.__velmorinSeed = { theme: " + std::string(palette) + " };";
  s.palette = palette;
  return s;
}

namespace {

void show_main_now(Desktop& desktop, const std::optional<std::string>& route) {
  if (!desktop.exists(kMain)) {
    auto built = desktop.build(main_window_spec(desktop.chrome_palette()));
    if (!built) {
      log::error(kTarget, "could not open the main window: {}",
                 std::move(built).error().context("creating the main window").chain());
      return;
    }
  }
  (void)desktop.show(kMain);
  (void)desktop.unminimize(kMain);
  (void)desktop.focus(kMain);
  if (route) (void)desktop.emit(bridge::kNavigateEvent, json::Value(*route).dump());
}

}  // namespace

void show_main(const std::shared_ptr<Desktop>& desktop, std::optional<std::string> route) {
  // The captured shared pointer keeps the desktop alive until posted work has run.
  desktop->on_main([desktop, route = std::move(route)] { show_main_now(*desktop, route); });
}

void on_main_hidden(Desktop& desktop) {
  if (is_on_screen(desktop, kWebapp)) (void)desktop.focus(kWebapp);
}

bool is_on_screen(Desktop& desktop, std::string_view label) {
  if (!desktop.exists(label)) return false;
  auto v = desktop.visible(label);
  // A failed query counts as not on screen.
  return v && *v;
}

}  // namespace velmorin::ui
