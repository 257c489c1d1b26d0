// The GTK shell's own classes, shared by its three files: the window (window_gtk.cpp), the web
// view with its script dialogs and navigation rules (webview_gtk.cpp), and the shell itself with
// its loop, post queue, scheme handler and panels (shell_gtk.cpp). Nothing else includes it.
// Main thread, as the rules in shell.hpp say.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/router.hpp"
#include "os/shell.hpp"

namespace velmorin::os::gtk {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::shell";

class GtkShell;
struct PostQueue;

// The last button press in a window's views, where a drag starts from.
struct Press {
  guint button = 1;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

class GtkWin final : public Window {
 public:
  GtkWin(GtkShell& shell, const WindowOptions& o);
  ~GtkWin() override;

  const std::string& label() const override { return label_; }
  bool alive() const override { return win_ != nullptr; }

  GtkWidget* widget() const { return win_; }
  GtkWidget* box() const { return box_; }
  bool is_panel() const { return panel_; }
  void pressed(const Press& p) { press_ = p; }
  void fire(WindowEventKind kind, bool* prevent = nullptr);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);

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
  Result<PhysicalSize> inner_size_impl() const override;
  Result<void> set_inner_size_impl(LogicalSize size) override;
  Result<void> set_min_size_impl(std::optional<LogicalSize> size) override;
  Result<PhysicalPoint> outer_position_impl() const override;
  Result<void> set_position_impl(LogicalPoint top_left) override;
  Result<void> set_always_on_top_impl(bool on) override;
  Result<void> set_background_impl(Rgba colour) override;
  Result<void> start_dragging_impl() override;
  Result<void> take_keyboard_impl() override;
  Result<void> give_keyboard_back_impl() override;
  Result<bool> has_keyboard_impl() const override;

  GtkShell& shell_;
  std::string label_;
  GtkWidget* win_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  bool panel_ = false;
  bool resizable_ = true;
  std::optional<Press> press_;
  int last_w_ = 0;
  int last_h_ = 0;
};

class GtkView final : public WebView {
 public:
  GtkView(GtkShell& shell, const std::string& window, const WebViewOptions& o);
  ~GtkView() override;

  const std::string& label() const override { return label_; }
  const std::string& window() const override { return window_; }
  ViewKind kind() const override { return kind_; }
  bool alive() const override { return view_ != nullptr; }

  WebKitWebView* native() const { return view_; }
  bool composited() const { return composited_; }
  const std::optional<Bounds>& bounds() const { return bounds_; }
  void start(const std::string& url);
  // Whether its committed address is on the own origin.
  bool local_now() const;

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer self);
  static gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* d, gpointer self);
  gboolean on_page_answer(WebKitPolicyDecision* d);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

 private:
  Result<std::string> url_impl() const override;
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> reload_impl() override;
  Result<void> evaluate_impl(const std::string& script) override;
  Result<void> set_bounds_impl(Bounds bounds) override;
  Result<void> focus_impl() override;
  Result<void> clear_site_data_impl(UniqueFunction<void(Result<void>)> done) override;

  GtkShell& shell_;
  std::string label_;
  std::string window_;
  ViewKind kind_;
  bool composited_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebContext* site_context_ = nullptr;  // Site views own theirs
  std::string committed_;
  std::optional<std::string> home_origin_;  // a site view's web origin, where new windows stay
  NavigationRule rule_;
  ScriptDialogHook dialogs_;
  std::optional<Bounds> bounds_;
};

// The views of a window stack in a vertical box: the width follows the window, every view but
// the last keeps the height of its bounds and the last takes the rest, so the window can still
// shrink below the sum of the heights asked.
void relayout(GtkWidget* box);

class GtkShell final : public Shell, public bridge::Host {
 public:
  explicit GtkShell(ShellOptions o);
  ~GtkShell() override;

  // Shell, any thread.
  Result<void> post(UniqueFunction<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<void> emit(std::string_view event, std::string payload) override {
    return router_.emit(event, payload);
  }
  Result<void> emit_to(std::string_view window, std::string_view event,
                       std::string payload) override {
    return router_.emit_to(window, event, payload);
  }
  void request_exit(int code) override;

  // Shell, main thread.
  int run() override;
  void set_run_handler(RunHandler h) override { run_handler_ = std::move(h); }
  void set_window_handler(WindowHandler h) override { window_handler_ = std::move(h); }
  void set_command_handler(bridge::CommandHandler h) override { router_.set_handler(std::move(h)); }
  void reopen(std::vector<std::string> args) override {
    RunEvent e{RunEvent::Kind::Reopen, 0, std::move(args), nullptr};
    if (run_handler_) run_handler_(e);
  }
  bool desktop_prefers_dark() const override;
  Result<void> restart(const std::vector<std::string>& args) override;

  // bridge::Host.
  void run_script(const std::string& webview, const std::string& script) override {
    auto it = views_.find(webview);
    if (it != views_.end() && it->second->alive()) (void)it->second->evaluate(script);
  }
  Result<void> start_dragging(const std::string& window) override {
    auto w = this->window(window);
    if (!w) return Error(std::string(kWindowGone));
    return w->start_dragging();
  }
  Result<void> toggle_maximize(const std::string& window) override {
    auto w = this->window(window);
    if (!w) return Error(std::string(kWindowGone));
    return w->toggle_maximize();
  }

  // For the windows and views.
  bridge::Router& router() { return router_; }
  WebKitWebContext* local_context() { return local_context_; }
  // A live local view whose web process a new local view joins; null when there is none.
  // A live local view drawn as a new one with `composited` would be: WebKitGTK 2.50's web
  // process crashes when pages drawn both ways share it.
  WebKitWebView* local_peer(bool composited) const {
    for (const auto& [label, v] : views_)
      if (v->alive() && v->kind() == ViewKind::Local && v->composited() == composited)
        return v->native();
    return nullptr;
  }
  const std::string& data_dir() const { return options_.data_dir; }
  const std::vector<std::string>& page_scripts() const { return options_.page_scripts; }
  void window_event(WindowEvent& e) {
    if (window_handler_) window_handler_(e);
  }
  void window_destroyed(const std::string& label) {
    windows_.erase(label);
    router_.remove_window(label);
  }
  void view_destroyed(const std::string& label) {
    views_.erase(label);
    router_.remove_view(label);
  }
  GtkWin* native_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  // The desktop's colour scheme changed: followed while the scheme is System.
  void desktop_scheme_changed();

 private:
  Result<std::shared_ptr<Window>> create_window_impl(const WindowOptions& options) override;
  std::shared_ptr<Window> window_impl(std::string_view label) const override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<WebView>> add_webview_impl(std::string_view window,
                                                    const WebViewOptions& options) override;
  std::shared_ptr<WebView> webview_impl(std::string_view label) const override {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second;
  }
  void set_color_scheme_impl(ColorScheme scheme) override;
  Result<void> show_message_impl(MessagePanel panel, UniqueFunction<void(bool)> done) override;
  Result<PhysicalPoint> cursor_position_impl() const override;
  std::vector<Monitor> monitors_impl() const override;

  void end_queue();
  void follow_desktop_scheme();

  ShellOptions options_;
  std::thread::id main_ = std::this_thread::get_id();
  std::shared_ptr<PostQueue> queue_;
  bridge::Router router_;
  RunHandler run_handler_;
  WindowHandler window_handler_;
  WebKitWebContext* local_context_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<GtkView>, std::less<>> views_;
  ColorScheme scheme_ = ColorScheme::System;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  int exit_code_ = 0;
  bool running_ = false;
  bool ran_ = false;
};

}  // namespace velmorin::os::gtk
