/*
 * Carries out the main window's Desktop calls on the application shell, finding windows by label
 * each time and holding none itself. Building makes the native window first and then adds the web
 * view to it under the same label. Both get one background colour, worked out from the palette
 * expression that also seeds the page, so that window, view and page agree before the first paint.
 */
#include "ui/shell_desktop.hpp"

namespace velmorin::ui {

namespace {

// The main page's own background (its "--bg") in each palette.
constexpr os::Rgba kDarkPage{23, 28, 36, 255};
constexpr os::Rgba kLightPage{255, 255, 255, 255};

}  // namespace

// The result is script text, hence the inner quotes. page_background compares against these exact
// strings, so a literal spelled differently elsewhere would be taken for the system theme.
std::string palette_of_theme(config::Theme theme) {
  switch (theme) {
    case config::Theme::Dark: return "'dark'";
    case config::Theme::Light: return "'light'";
    case config::Theme::System: break;
  }
  return "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light')";
}

ShellDesktop::ShellDesktop(os::Shell& shell, std::function<std::string()> palette, WindowIcon icon)
    : shell_(shell), palette_(std::move(palette)), icon_(std::move(icon)) {}

void ShellDesktop::on_main(UniqueFunction<void()> work) {
  if (shell_.on_main_thread()) {
    work();
    return;
  }
  (void)shell_.post(std::move(work));  // refused only once the loop has ended
}

bool ShellDesktop::exists(std::string_view label) { return shell_.window(label) != nullptr; }

Result<void> ShellDesktop::build(const WindowSpec& spec) {
  os::WindowOptions w;
  w.label = spec.label;
  w.title = spec.title;
  w.inner_size = {double(spec.width), double(spec.height)};
  // One non-zero side is enough to set a minimum; with both zero the option stays unset.
  if (spec.min_width || spec.min_height) w.min_size = os::LogicalSize{double(spec.min_width), double(spec.min_height)};
  w.resizable = spec.resizable;
  // The page's first frame comes a good while after the window is mapped: until then the window
  // and then its view show a background of their own, which is the page's.
  std::optional<os::Rgba> background;
  // An empty palette leaves the background unset for both the window and the view.
  if (!spec.palette.empty()) background = page_background(spec.palette);
  w.background = background;
  w.icon_width = icon_.width;
  w.icon_height = icon_.height;
  w.icon_rgba = icon_.rgba;
  auto window = shell_.create_window(w);
  if (!window) return std::move(window).error();
  os::WebViewOptions v;
  v.label = spec.label;
  v.kind = os::ViewKind::Local;
  v.url = "/" + spec.page;
  if (!spec.init_script.empty()) v.init_scripts.push_back(spec.init_script);
  v.background = background;
  auto view = shell_.add_webview(spec.label, v);
  // A window left standing without its view would still be found by its label, and show_main would
  // then show it empty instead of building a new one.
  if (!view) {
    (void)(*window)->destroy();
    return std::move(view).error();
  }
  if (spec.visible) VTRY((*window)->show());
  return ok();
}

os::Rgba ShellDesktop::page_background(std::string_view palette) const {
  if (palette == palette_of_theme(config::Theme::Dark)) return kDarkPage;
  // Reached by the matchMedia expression, which C++ cannot evaluate, so the shell is asked for the
  // same preference.
  if (palette == palette_of_theme(config::Theme::Light)) return kLightPage;
  // The page follows "prefers-color-scheme", the desktop's scheme while the theme does.
  return shell_.desktop_prefers_dark() ? kDarkPage : kLightPage;
}

// Turns a missing window into an error, so the calls below can pass it on with VTRY and never
// touch a null pointer. The shared pointer keeps the window object alive during the call.
Result<std::shared_ptr<os::Window>> ShellDesktop::window(std::string_view label) const {
  auto w = shell_.window(label);
  if (!w) return Error(std::string(os::kWindowGone));
  return w;
}

Result<void> ShellDesktop::show(std::string_view label) {
  auto w = VTRY(window(label));
  return w->show();
}

Result<void> ShellDesktop::unminimize(std::string_view label) {
  auto w = VTRY(window(label));
  return w->unminimize();
}

Result<void> ShellDesktop::focus(std::string_view label) {
  auto w = VTRY(window(label));
  return w->focus();
}

Result<bool> ShellDesktop::visible(std::string_view label) {
  auto w = VTRY(window(label));
  return w->is_visible();
}

Result<void> ShellDesktop::emit(std::string_view event, std::string payload) {
  return shell_.emit(event, std::move(payload));
}

std::string ShellDesktop::chrome_palette() { return palette_(); }

}  // namespace velmorin::ui
