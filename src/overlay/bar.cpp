#include "overlay/bar.hpp"

#include <cmath>

#include "base/log.hpp"

namespace velmorin::overlay {

namespace {
// Main thread. The height last asked of the bar. Read back, a window's size changes only once
// the X server has confirmed the resize, while a move takes effect at once: a picker change
// just after another one or after a show would put the bottom edge off by the difference.
double g_height = kHeight;

void apply_picker(os::Window& w, bool open) {
  if (open) {
    resize_keeping_bottom(w, g_height, kPickerHeight);
    g_height = kPickerHeight;
    (void)w.take_keyboard();
  } else {
    (void)w.give_keyboard_back();
    resize_keeping_bottom(w, g_height, kHeight);
    g_height = kHeight;
  }
}

void picker_on_main(os::Shell& shell, bool open) {
  auto w = get_or_build(shell);
  if (!w) return;
  log::info(kTarget, "template picker {}", open ? "opened" : "closed");
  PICKER_OPEN = open;
  // Posted, so a picker change asked from a page's call runs after that call's own work.
  auto posted = shell.post([window = std::move(w).take(), open] { apply_picker(*window, open); });
  (void)posted;
}
}  // namespace

os::LogicalPoint placement(const os::Monitor& m) {
  double s = m.scale > 0 ? m.scale : 1;
  double px = static_cast<double>(m.position.x), py = static_cast<double>(m.position.y);
  double w = static_cast<double>(m.size.width), h = static_cast<double>(m.size.height);
  return {px / s + (w / s - kWidth) / 2, py / s + h / s - kHeight - kBottomGap};
}

Result<std::shared_ptr<os::Window>> get_or_build(os::Shell& shell) {
  if (auto w = shell.window(kLabel)) return w;
  os::WindowOptions o;
  o.label = std::string(kLabel);
  o.title = std::string(kTitle);
  o.inner_size = {kWidth, kHeight};
  o.resizable = false;
  o.decorated = false;
  o.transparent = true;
  o.panel = true;
  auto w = shell.create_window(o);
  if (!w) return std::move(w).error().context("creating the dictation bar");
  g_height = kHeight;
  os::WebViewOptions v;
  v.label = std::string(kLabel);
  v.kind = os::ViewKind::Local;
  v.url = std::string(kPage);
  v.transparent = true;
  v.focus = false;
  if (auto view = shell.add_webview(kLabel, v); !view) {
    (void)(*w)->destroy();
    return std::move(view).error().context("creating the dictation bar");
  }
  return w;
}

Result<void> show(os::Shell& shell) {
  auto built = get_or_build(shell);
  if (!built) return std::move(built).error();
  auto& w = **built;
  PICKER_OPEN = false;
  (void)w.set_inner_size({kWidth, kHeight});
  g_height = kHeight;
  auto monitors = shell.monitors();
  std::optional<os::Monitor> monitor;
  if (auto at = shell.cursor_position()) monitor = os::monitor_at(monitors, *at);
  if (!monitor) monitor = os::primary_monitor(monitors);
  if (monitor) (void)w.set_position(placement(*monitor));
  if (auto shown = w.show(); !shown) return std::move(shown).context("showing the dictation bar");
  (void)w.set_always_on_top(true);
  return ok();
}

void hide(os::Shell& shell) {
  PICKER_OPEN = false;
  // Whether the bar exists is the main thread's to know: the task looks, and builds nothing.
  auto posted = shell.post([&shell] {
    if (auto w = shell.window(kLabel)) (void)w->hide();
  });
  (void)posted;
}

void set_picker_open(os::Shell& shell, bool open) {
  if (shell.on_main_thread()) return picker_on_main(shell, open);
  auto posted = shell.post([&shell, open] { picker_on_main(shell, open); });
  (void)posted;
}

void resize_keeping_bottom(os::Window& w, double from, double to) {
  if (std::abs(from - to) < kNegligibleChange) return;
  auto s = w.scale_factor();
  auto pos = w.outer_position();
  if (!s || !pos || *s <= 0) return;
  (void)w.set_inner_size({kWidth, to});
  (void)w.set_position({static_cast<double>(pos->x) / *s,
                        static_cast<double>(pos->y) / *s + from - to});
}

}  // namespace velmorin::overlay
