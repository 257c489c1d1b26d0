/*
 * Puts one gate in front of each implementation. A public call first checks the thread and, for
 * windows and views, that the object is still alive; only then does it reach the virtual method
 * that does the work. A failed check returns before anything has changed. Windows and views hold a
 * reference to their shell for this check, so the shell must outlive every call on them. Two
 * helpers at the end pick a monitor from a list and need no thread.
 */
#include "os/shell.hpp"

#include <utility>

namespace velmorin::os {

// The main-thread rule of every window, view and desktop call, checked here for each
// implementation before its `*_impl` is reached.

Result<void> Window::check() const {
  // The thread is tested first, so alive() is asked only on the main thread, where windows are
  // changed and destroyed.
  if (!shell_.on_main_thread()) return Error(std::string(kOffMainThread));
  if (!alive()) return Error(std::string(kWindowGone));
  return ok();
}

Result<void> Window::show() {
  VTRY(check());
  return show_impl();
}
Result<void> Window::hide() {
  VTRY(check());
  return hide_impl();
}
Result<bool> Window::is_visible() const {
  // A failed check comes back as an error, not as false, so callers can tell a hidden window from
  // one that is gone.
  VTRY(check());
  return is_visible_impl();
}
Result<void> Window::focus() {
  VTRY(check());
  return focus_impl();
}
Result<void> Window::minimize() {
  VTRY(check());
  return minimize_impl();
}
Result<void> Window::unminimize() {
  VTRY(check());
  return unminimize_impl();
}
Result<bool> Window::is_minimized() const {
  VTRY(check());
  return is_minimized_impl();
}
Result<void> Window::maximize() {
  VTRY(check());
  return maximize_impl();
}
Result<void> Window::unmaximize() {
  VTRY(check());
  return unmaximize_impl();
}
Result<bool> Window::is_maximized() const {
  VTRY(check());
  return is_maximized_impl();
}
Result<void> Window::toggle_maximize() {
  VTRY(check());
  return toggle_maximize_impl();
}
Result<void> Window::request_close() {
  VTRY(check());
  return request_close_impl();
}
Result<void> Window::destroy() {
  // A second destroy fails with kWindowGone, as the window is no longer alive.
  VTRY(check());
  return destroy_impl();
}
Result<void> Window::set_title(const std::string& title) {
  VTRY(check());
  return set_title_impl(title);
}
Result<double> Window::scale_factor() const {
  VTRY(check());
  return scale_factor_impl();
}
Result<PhysicalSize> Window::inner_size() const {
  VTRY(check());
  return inner_size_impl();
}
Result<void> Window::set_inner_size(LogicalSize size) {
  // Sizes are set in logical points but read in physical pixels: 800 by 600 set at scale 2
  // corresponds to 1600 by 1200 from inner_size.
  VTRY(check());
  return set_inner_size_impl(size);
}
Result<void> Window::set_min_size(std::optional<LogicalSize> size) {
  VTRY(check());
  return set_min_size_impl(size);
}
Result<PhysicalPoint> Window::outer_position() const {
  VTRY(check());
  return outer_position_impl();
}
Result<void> Window::set_position(LogicalPoint top_left) {
  // Takes logical points while outer_position answers physical pixels. To restore a position read
  // as (200, 100) at scale 2, pass (100, 50).
  VTRY(check());
  return set_position_impl(top_left);
}
Result<void> Window::set_always_on_top(bool on) {
  VTRY(check());
  return set_always_on_top_impl(on);
}
Result<void> Window::set_background(Rgba colour) {
  VTRY(check());
  return set_background_impl(colour);
}
Result<void> Window::start_dragging() {
  VTRY(check());
  return start_dragging_impl();
}
Result<void> Window::take_keyboard() {
  // Only thread and life are checked here; that the window is a panel is not.
  VTRY(check());
  return take_keyboard_impl();
}
Result<void> Window::give_keyboard_back() {
  VTRY(check());
  return give_keyboard_back_impl();
}
Result<bool> Window::has_keyboard() const {
  VTRY(check());
  return has_keyboard_impl();
}

Result<void> WebView::check() const {
  // The same order as for windows, with the view's own message when it is gone.
  if (!shell_.on_main_thread()) return Error(std::string(kOffMainThread));
  if (!alive()) return Error(std::string(kWebViewGone));
  return ok();
}

Result<std::string> WebView::url() const {
  VTRY(check());
  return url_impl();
}
Result<void> WebView::navigate(const std::string& url) {
  VTRY(check());
  return navigate_impl(url);
}
Result<void> WebView::reload() {
  VTRY(check());
  return reload_impl();
}
Result<void> WebView::evaluate(const std::string& script) {
  VTRY(check());
  return evaluate_impl(script);
}
Result<void> WebView::set_bounds(Bounds bounds) {
  VTRY(check());
  return set_bounds_impl(bounds);
}
Result<void> WebView::focus() {
  VTRY(check());
  return focus_impl();
}
Result<void> WebView::clear_site_data(UniqueFunction<void(Result<void>)> done) {
  // When the check fails, `done` is dropped without being called, and the returned error is the
  // only answer.
  VTRY(check());
  return clear_site_data_impl(std::move(done));
}

Result<std::shared_ptr<Window>> Shell::create_window(const WindowOptions& options) {
  // Only the thread is checked: labels are left to the implementation.
  if (!on_main_thread()) return Error(std::string(kOffMainThread));
  return create_window_impl(options);
}
std::shared_ptr<Window> Shell::window(std::string_view label) const {
  // Null therefore has two meanings, no such label or the wrong thread, and the caller cannot tell
  // them apart.
  if (!on_main_thread()) return nullptr;
  return window_impl(label);
}
Result<std::shared_ptr<WebView>> Shell::add_webview(std::string_view window,
                                                    const WebViewOptions& options) {
  if (!on_main_thread()) return Error(std::string(kOffMainThread));
  return add_webview_impl(window, options);
}
std::shared_ptr<WebView> Shell::webview(std::string_view label) const {
  if (!on_main_thread()) return nullptr;
  return webview_impl(label);
}
void Shell::set_color_scheme(ColorScheme scheme) {
  // There is no result to carry an error, so a call from another thread is silently ignored.
  if (on_main_thread()) set_color_scheme_impl(scheme);
}
Result<void> Shell::show_message(MessagePanel panel, UniqueFunction<void(bool ok)> done) {
  // As with clear_site_data, a refused call never runs `done`.
  if (!on_main_thread()) return Error(std::string(kOffMainThread));
  return show_message_impl(std::move(panel), std::move(done));
}
Result<PhysicalPoint> Shell::cursor_position() const {
  if (!on_main_thread()) return Error(std::string(kOffMainThread));
  return cursor_position_impl();
}
std::vector<Monitor> Shell::monitors() const {
  // An empty list can also mean the wrong thread, so callers must not take it as proof that there
  // is no screen.
  if (!on_main_thread()) return {};
  return monitors_impl();
}

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPoint p) {
  // The left and top edges belong to a monitor, the right and bottom ones do not. With two 1920
  // wide monitors side by side from 0, x = 1919 is on the first and x = 1920 on the second. Where
  // monitors overlap, as when mirrored, the first in the list wins.
  for (const auto& m : monitors)
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
        p.y < m.position.y + m.size.height)
      return m;
  return std::nullopt;
}

std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  // Tested before front(), which is undefined on an empty vector.
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

}  // namespace velmorin::os
