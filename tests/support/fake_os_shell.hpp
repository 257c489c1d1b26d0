// A recording fake of the platform shell (os::Shell): windows and views are plain records,
// scripts run in pages are kept per view, and posted work waits in a queue until the test
// drains it. The page bridge is the real one (bridge::Router), so a test can send a page's
// message and read back the answers and events the page would get.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bridge/router.hpp"
#include "os/shell.hpp"

namespace velmorin::test {

class FakeOsShell;

class FakeOsWindow final : public os::Window {
 public:
  FakeOsWindow(FakeOsShell& shell, os::WindowOptions options);

  const std::string& label() const override { return options.label; }
  bool alive() const override { return alive_; }

  // The record, open to tests (main thread).
  os::WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  bool keyboard = false;
  double scale = 1;
  os::LogicalSize size;
  // When set, the size the window reads back: as a real one's before the window system has
  // confirmed a resize, while a move takes effect at once.
  std::optional<os::LogicalSize> confirmed_size;
  os::LogicalPoint position;
  std::optional<os::Rgba> background;
  int drags = 0;
  // Order-changing calls ("show", "hide", "take_keyboard", "give_keyboard_back: left and came
  // back", "set_inner_size 830x440", "set_position 1185,492"...).
  std::vector<std::string> calls;
  void gone() { alive_ = false; }

 private:
  Result<void> show_impl() override;
  Result<void> hide_impl() override;
  Result<bool> is_visible_impl() const override;
  Result<void> focus_impl() override;
  Result<void> minimize_impl() override;
  Result<void> unminimize_impl() override;
  Result<bool> is_minimized_impl() const override;
  Result<void> maximize_impl() override;
  Result<void> unmaximize_impl() override;
  Result<bool> is_maximized_impl() const override;
  Result<void> toggle_maximize_impl() override;
  Result<void> request_close_impl() override;
  Result<void> destroy_impl() override;
  Result<void> set_title_impl(const std::string& title) override;
  Result<double> scale_factor_impl() const override;
  Result<os::PhysicalSize> inner_size_impl() const override;
  Result<void> set_inner_size_impl(os::LogicalSize size) override;
  Result<void> set_min_size_impl(std::optional<os::LogicalSize> size) override;
  Result<os::PhysicalPoint> outer_position_impl() const override;
  Result<void> set_position_impl(os::LogicalPoint top_left) override;
  Result<void> set_always_on_top_impl(bool on) override;
  Result<void> set_background_impl(os::Rgba colour) override;
  Result<void> start_dragging_impl() override;
  Result<void> take_keyboard_impl() override;
  Result<void> give_keyboard_back_impl() override;
  Result<bool> has_keyboard_impl() const override;

  FakeOsShell& shell_;
  bool alive_ = true;
};

class FakeOsWebView final : public os::WebView {
 public:
  FakeOsWebView(FakeOsShell& shell, std::string window, os::WebViewOptions options);

  const std::string& label() const override { return options.label; }
  const std::string& window() const override { return window_; }
  os::ViewKind kind() const override { return options.kind; }
  bool alive() const override { return alive_; }

  os::WebViewOptions options;
  std::string committed;            // set at creation from the options' URL; tests may change it
  std::vector<std::string> scripts;  // every script run in it, in order
  int cleared = 0;
  void gone() { alive_ = false; }

 private:
  Result<std::string> url_impl() const override;
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> reload_impl() override;
  Result<void> evaluate_impl(const std::string& script) override;
  Result<void> set_bounds_impl(os::Bounds bounds) override;
  Result<void> focus_impl() override;
  Result<void> clear_site_data_impl(UniqueFunction<void(Result<void>)> done) override;

  FakeOsShell& shell_;
  std::string window_;
  bool alive_ = true;
};

// What a page received, read back from the scripts run in it.
struct Settled {
  std::int64_t id = 0;
  bool ok = false;
  json::Value value;
  std::string text;  // the value as the page got it, its keys in the order written
};
struct Delivered {
  std::string event;
  json::Value payload;
  std::string text;  // the payload as the page got it
};
// One received item in order: an answer or an event.
struct Received {
  std::optional<Settled> settled;
  std::optional<Delivered> delivered;
};

class FakeOsShell final : public os::Shell, public bridge::Host {
 public:
  // `table`: the page permission table the bridge admits against (null: none).
  explicit FakeOsShell(const context::PermissionTable* table = nullptr);
  ~FakeOsShell() override;

  // os::Shell.
  Result<void> post(UniqueFunction<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<void> emit(std::string_view event, std::string payload) override;
  Result<void> emit_to(std::string_view window, std::string_view event,
                       std::string payload) override;
  void request_exit(int code) override;
  int run() override;
  void set_run_handler(os::RunHandler h) override { run_handler_ = std::move(h); }
  void set_window_handler(os::WindowHandler h) override { window_handler_ = std::move(h); }
  void set_command_handler(bridge::CommandHandler h) override { router_.set_handler(std::move(h)); }
  void reopen(std::vector<std::string> args) override;
  bool desktop_prefers_dark() const override { return desktop_dark; }
  Result<void> restart(const std::vector<std::string>& args) override;

  // bridge::Host.
  void run_script(const std::string& webview, const std::string& script) override;
  Result<void> start_dragging(const std::string& window) override;
  Result<void> toggle_maximize(const std::string& window) override;

  // --- the test's side (main thread unless said otherwise) ---
  // Runs posted work, including work that it posts, until none is left; how many ran.
  int drain();
  // Ends the loop as `run` returning would: later posts are refused, queued work is dropped.
  void end_loop();
  // A page's post from the view labelled `webview`, as the message handler would get it.
  void send(const std::string& webview, const std::string& message);
  // Sends {id, cmd, args} and drains.
  void call(const std::string& webview, std::int64_t id, const std::string& cmd,
            json::Value args = json::Value::object());
  // What the page in `webview` received, in order (answers and events).
  std::vector<Received> received(const std::string& webview) const;
  std::vector<Settled> answers(const std::string& webview) const;
  std::vector<Delivered> events(const std::string& webview) const;
  // Runs the view's navigation rule as WebKit's decide-policy would.
  // `page_answer`: asked again as the answer to the main frame's page comes.
  os::NavigationDecision navigate_request(const std::string& webview, const std::string& url,
                                          bool page_answer = false);
  void destroy_window(const std::string& label);

  FakeOsWindow* fake_window(std::string_view label) const;
  FakeOsWebView* fake_webview(std::string_view label) const;

  std::vector<os::Monitor> monitor_list{
      os::Monitor{{0, 0}, {1280, 800}, 1, true}};
  std::optional<os::PhysicalPoint> cursor;  // none: the pointer cannot be read
  bool desktop_dark = false;
  std::optional<os::ColorScheme> color_scheme;
  std::vector<std::vector<std::string>> restarts;
  struct Panel {
    os::MessagePanel panel;
    UniqueFunction<void(bool)> done;
  };
  std::vector<Panel> panels;
  std::vector<int> exit_requests;
  bool fail_create = false;  // the next create_window fails

  bridge::Router& router() { return router_; }
  void window_event(os::WindowEvent& e) {
    if (window_handler_) window_handler_(e);
  }

 private:
  Result<std::shared_ptr<os::Window>> create_window_impl(const os::WindowOptions& options) override;
  std::shared_ptr<os::Window> window_impl(std::string_view label) const override;
  Result<std::shared_ptr<os::WebView>> add_webview_impl(std::string_view window,
                                                        const os::WebViewOptions& options) override;
  std::shared_ptr<os::WebView> webview_impl(std::string_view label) const override;
  void set_color_scheme_impl(os::ColorScheme scheme) override { color_scheme = scheme; }
  Result<void> show_message_impl(os::MessagePanel panel, UniqueFunction<void(bool)> done) override;
  Result<os::PhysicalPoint> cursor_position_impl() const override;
  std::vector<os::Monitor> monitors_impl() const override { return monitor_list; }

  std::thread::id main_ = std::this_thread::get_id();
  std::mutex m_;
  std::deque<UniqueFunction<void()>> queue_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  bridge::Router router_;
  os::RunHandler run_handler_;
  os::WindowHandler window_handler_;
  std::map<std::string, std::shared_ptr<FakeOsWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<FakeOsWebView>, std::less<>> views_;
};

}  // namespace velmorin::test
