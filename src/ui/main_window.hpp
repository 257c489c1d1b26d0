// The main window ("main": sign-in, onboarding and permissions, settings, update), built on first
// use and from then on only hidden and shown, so the page keeps its state between showings.
//
// This desktop has no Dock icon to show or hide and no switch between a regular and a tray-only
// application: a window on screen has its task-bar entry, and the tray icon stays throughout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin::ui {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::ui";
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kWebapp = "webapp";

// What a window is built with.
struct WindowSpec {
  std::string label;
  std::string page;  // an embedded page of the own origin
  std::string title;
  int width = 0, height = 0;          // inner size, logical points
  int min_width = 0, min_height = 0;  // minimum inner size
  bool resizable = true;
  bool visible = false;
  std::string init_script;  // main frame only, before the page's own scripts
  // The palette expression of the seed, which the window's own background follows from before
  // the page's first paint ("": the toolkit's background).
  std::string palette;
};

// The main window as built: "index.html", 560 x 720 (at least 460 x 560), hidden, with the seed
// carrying `palette`, a script expression yielding 'dark' or 'light'.
WindowSpec main_window_spec(std::string_view palette);

// The windows of the shell, as the main window's code uses them. Every call but `on_main` is
// made on the main thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Runs `work` on the main thread: at once when called there, else posted.
  virtual void on_main(UniqueFunction<void()> work) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual Result<void> build(const WindowSpec& spec) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<bool> visible(std::string_view label) = 0;
  // To every page; `payload` is JSON text. A route asked before a window's page listens is kept
  // for that window and delivered once it does.
  virtual Result<void> emit(std::string_view event, std::string payload) = 0;
  // The palette expression of the window seeds.
  virtual std::string chrome_palette() = 0;
};

// Builds the main window when there is none, brings it forward and, with a route ("sign-in",
// "onboarding", "settings", "update"), tells every page. A window that cannot be built is one
// error line; the caller is not told. Any thread: the work is done on the main thread.
void show_main(const std::shared_ptr<Desktop>& desktop, std::optional<std::string> route);

// The rest run on the main thread.
// After the main window was hidden: the web-app window takes the focus when it is on screen.
void on_main_hidden(Desktop& desktop);

// Whether a window with that label exists and reports itself visible.
bool is_on_screen(Desktop& desktop, std::string_view label);

}  // namespace velmorin::ui
