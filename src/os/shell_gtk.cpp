// The shell on GTK 3 and WebKitGTK 4.1 (X11 backend).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "assets/asset_table.hpp"
#include "base/log.hpp"
#include "bridge/router.hpp"
#include "context/permissions.hpp"
#include "os/bar_gtk.hpp"
#include "os/browser.hpp"
#include "os/paint_memory_gtk.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "os/shell_gtk.hpp"

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::shell";
constexpr std::string_view kHandlerName = "velmorin";
constexpr const char* kOwnPrefix = "velmorin://localhost/";
// WebKit slows a hidden page's timers after a few seconds; the main page polls while hidden.
constexpr const char* kHiddenThrottling = "HiddenPageDOMTimerThrottling";

// Page console lines meant for the log: WebKitGTK has no console signal, so they come back
// through the message handler.
constexpr const char* kConsoleHook = R"JS((() => {
  const post = (level, args) => {
    try {
      const text = args.map((a) => {
        if (typeof a === 'string') return a;
        if (a instanceof Error) return String(a.message || a);
        try { return JSON.stringify(a); } catch (_) { return String(a); }
      }).join(' ');
      window.webkit.messageHandlers.velmorin.postMessage(JSON.stringify({ console: level, text }));
    } catch (_) {}
  };
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => { post(level, args); original(...args); };
  }
})();)JS";

bool is_own(std::string_view uri) {
  return uri.substr(0, std::strlen(kOwnPrefix)) == kOwnPrefix || uri == kOwnOrigin;
}

std::string local_url(const std::string& url) {
  // A whole address (a scheme before any slash) stays as it is.
  if (auto colon = url.find(':'); colon != std::string::npos && colon < url.find('/')) return url;
  std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
  return std::string(kOwnOrigin) + path;
}

struct PostQueue {
  std::mutex m;
  std::deque<UniqueFunction<void()>> tasks;
  bool scheduled = false;
  bool ended = false;
};

gboolean drain_queue(gpointer data) {
  auto& q = **static_cast<std::shared_ptr<PostQueue>*>(data);
  std::deque<UniqueFunction<void()>> batch;
  {
    std::lock_guard lock(q.m);
    batch.swap(q.tasks);
  }
  for (auto& t : batch) t();
  batch.clear();
  std::lock_guard lock(q.m);
  if (!q.tasks.empty() && !q.ended) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

void free_queue_ref(gpointer data) { delete static_cast<std::shared_ptr<PostQueue>*>(data); }

class GtkShell;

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

  Result<std::string> url_impl() const override;
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> reload_impl() override;
  Result<void> evaluate_impl(const std::string& script) override;
  Result<void> set_bounds_impl(Bounds bounds) override;
  Result<void> focus_impl() override;
  Result<void> clear_site_data_impl(UniqueFunction<void(Result<void>)> done) override;

  WebKitWebView* native() const { return view_; }
  bool composited() const { return composited_; }
  const std::optional<Bounds>& bounds() const { return bounds_; }
  void start(const std::string& url);
  bool local_now() const { return kind_ == ViewKind::Local && is_own(committed_); }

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

class GtkDialog final : public ScriptDialog {
 public:
  explicit GtkDialog(WebKitScriptDialog* d)
      : d_(webkit_script_dialog_ref(d)), message_(webkit_script_dialog_get_message(d)) {}
  ~GtkDialog() override { answer(false); }
  Kind kind() const override {
    switch (webkit_script_dialog_get_dialog_type(d_)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: return Kind::Alert;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: return Kind::Confirm;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: return Kind::Prompt;
      default: return Kind::BeforeUnload;
    }
  }
  const std::string& message() const override { return message_; }
  void answer(bool ok) override {
    if (!d_) return;
    auto type = webkit_script_dialog_get_dialog_type(d_);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(d_, ok);
    webkit_script_dialog_close(d_);
    webkit_script_dialog_unref(d_);
    d_ = nullptr;
  }

 private:
  WebKitScriptDialog* d_;
  std::string message_;
};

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
  std::shared_ptr<PostQueue> queue_ = std::make_shared<PostQueue>();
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

// ---------------------------------------------------------------------------------------------
// Windows

GtkWin::GtkWin(GtkShell& shell, const WindowOptions& o)
    : Window(shell), shell_(shell), label_(o.label), panel_(o.panel), resizable_(o.resizable) {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(win_);
  GtkWindow* w = GTK_WINDOW(win_);
  gtk_window_set_title(w, o.title.c_str());
  gtk_widget_set_name(win_, fmt::format("velmorin-{}", label_).c_str());
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win_), box_);
  gtk_widget_show(box_);
  gtk_window_set_default_size(w, static_cast<int>(std::lround(o.inner_size.width)),
                              static_cast<int>(std::lround(o.inner_size.height)));
  gtk_window_set_resizable(w, o.resizable);
  if (!o.resizable)
    gtk_widget_set_size_request(box_, static_cast<int>(std::lround(o.inner_size.width)),
                                static_cast<int>(std::lround(o.inner_size.height)));
  if (o.min_size) (void)set_min_size_impl(o.min_size);
  gtk_window_set_decorated(w, o.decorated && !o.panel);
  if (o.transparent) {
    panel::make_transparent(win_);
    (void)set_background_impl(Rgba{0, 0, 0, 0});
  } else if (o.background) {
    (void)set_background_impl(*o.background);
  }
  if (o.panel) panel::make_panel(win_);
  if (o.icon_width > 0 && o.icon_height > 0 &&
      o.icon_rgba.size() >= std::size_t{o.icon_width} * o.icon_height * 4) {
    GBytes* bytes = g_bytes_new(o.icon_rgba.data(), o.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                              static_cast<int>(o.icon_width),
                                              static_cast<int>(o.icon_height),
                                              static_cast<int>(o.icon_width * 4));
    gtk_window_set_icon(w, pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }
  g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(win_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(win_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(win_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(win_, "unmap", G_CALLBACK(on_unmap), this);
  gtk_widget_realize(win_);
}

GtkWin::~GtkWin() {
  if (win_) {
    g_signal_handlers_disconnect_by_data(win_, this);
    gtk_widget_destroy(win_);
    g_object_unref(win_);
  }
  if (css_) g_object_unref(css_);
}

void GtkWin::fire(WindowEventKind kind, bool* prevent) {
  WindowEvent e{label_, kind, prevent};
  shell_.window_event(e);
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  bool prevent = false;
  w->fire(WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->win_), &width, &height);
  if (width != w->last_w_ || height != w->last_h_) {
    w->last_w_ = width;
    w->last_h_ = height;
    w->fire(WindowEventKind::Resized);
  }
  return FALSE;
}

void GtkWin::on_scale(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::ScaleChanged);
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::Focused);
  return FALSE;
}
gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::Unfocused);
  return FALSE;
}
void GtkWin::on_map(GtkWidget*, gpointer self) {
  static_cast<GtkWin*>(self)->fire(WindowEventKind::Shown);
}
void GtkWin::on_unmap(GtkWidget*, gpointer self) {
  window_hidden();
  static_cast<GtkWin*>(self)->fire(WindowEventKind::Hidden);
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  GtkWidget* win = w->win_;
  if (!win) return;
  g_signal_handlers_disconnect_by_data(win, w);
  w->win_ = nullptr;
  w->box_ = nullptr;
  std::string label = w->label_;
  GtkShell& shell = w->shell_;
  WindowEvent e{label, WindowEventKind::Destroyed, nullptr};
  shell.window_event(e);
  // The last reference may be the shell's: keep the object until GTK is done with the widget.
  auto keep = shell.window(label);
  shell.window_destroyed(label);
  g_object_unref(win);
}

Result<void> GtkWin::show_impl() {
  if (panel_)
    panel::show(win_);
  else
    gtk_widget_show(win_);
  return ok();
}

Result<void> GtkWin::hide_impl() {
  if (panel_)
    panel::hide(win_);
  else
    gtk_widget_hide(win_);
  return ok();
}

Result<bool> GtkWin::is_visible_impl() const {
  return panel_ ? panel::showing(win_) : gtk_widget_get_visible(win_) != FALSE;
}

Result<void> GtkWin::focus_impl() {
  gtk_window_present_with_time(GTK_WINDOW(win_), GDK_CURRENT_TIME);
  return ok();
}

Result<void> GtkWin::minimize_impl() {
  gtk_window_iconify(GTK_WINDOW(win_));
  return ok();
}

Result<void> GtkWin::unminimize_impl() {
  gtk_window_deiconify(GTK_WINDOW(win_));
  return ok();
}

Result<bool> GtkWin::is_minimized_impl() const {
  GdkWindow* g = gtk_widget_get_window(win_);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<void> GtkWin::maximize_impl() {
  gtk_window_maximize(GTK_WINDOW(win_));
  return ok();
}

Result<void> GtkWin::unmaximize_impl() {
  gtk_window_unmaximize(GTK_WINDOW(win_));
  return ok();
}

Result<bool> GtkWin::is_maximized_impl() const {
  return gtk_window_is_maximized(GTK_WINDOW(win_)) != FALSE;
}

Result<void> GtkWin::toggle_maximize_impl() {
  if (!resizable_) return ok();
  return VTRY(is_maximized_impl()) ? unmaximize_impl() : maximize_impl();
}

Result<void> GtkWin::request_close_impl() {
  bool prevent = false;
  fire(WindowEventKind::CloseRequested, &prevent);
  if (!prevent && win_) gtk_widget_destroy(win_);
  return ok();
}

Result<void> GtkWin::destroy_impl() {
  gtk_widget_destroy(win_);
  return ok();
}

Result<void> GtkWin::set_title_impl(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(win_), title.c_str());
  return ok();
}

Result<double> GtkWin::scale_factor_impl() const {
  return static_cast<double>(gtk_widget_get_scale_factor(win_));
}

Result<PhysicalSize> GtkWin::inner_size_impl() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
  auto s = gtk_widget_get_scale_factor(win_);
  return PhysicalSize{std::int64_t{w} * s, std::int64_t{h} * s};
}

Result<void> GtkWin::set_inner_size_impl(LogicalSize size) {
  if (size.width < 1 || size.height < 1) return Error("a window needs a size of at least 1 × 1");
  int w = static_cast<int>(std::lround(size.width));
  int h = static_cast<int>(std::lround(size.height));
  // A window that is not resizable takes the size its content asks for.
  if (!resizable_) gtk_widget_set_size_request(box_, w, h);
  gtk_window_resize(GTK_WINDOW(win_), w, h);
  return ok();
}

Result<void> GtkWin::set_min_size_impl(std::optional<LogicalSize> size) {
  GdkGeometry g{};
  if (size) {
    g.min_width = static_cast<int>(std::lround(size->width));
    g.min_height = static_cast<int>(std::lround(size->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
  } else {
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GdkWindowHints(0));
  }
  return ok();
}

Result<PhysicalPoint> GtkWin::outer_position_impl() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(win_), &x, &y);
  auto s = gtk_widget_get_scale_factor(win_);
  return PhysicalPoint{std::int64_t{x} * s, std::int64_t{y} * s};
}

Result<void> GtkWin::set_position_impl(LogicalPoint p) {
  int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
  gtk_window_move(GTK_WINDOW(win_), x, y);
  if (panel_) panel::moved(win_, x, y);
  return ok();
}

Result<void> GtkWin::set_always_on_top_impl(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(win_), on);
  return ok();
}

Result<void> GtkWin::set_background_impl(Rgba c) {
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(win_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  auto css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.r, c.g,
                         c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  return ok();
}

Result<void> GtkWin::start_dragging_impl() {
  if (!press_) return Error("no button press to drag from");
  if (panel_) {
    panel::move_with_pointer(win_, press_->x_root, press_->y_root);
    return ok();
  }
  gtk_window_begin_move_drag(GTK_WINDOW(win_), static_cast<int>(press_->button),
                             static_cast<int>(press_->x_root), static_cast<int>(press_->y_root),
                             press_->time);
  return ok();
}

Result<void> GtkWin::take_keyboard_impl() {
  panel::take_keyboard(win_);
  return ok();
}

Result<void> GtkWin::give_keyboard_back_impl() {
  panel::give_keyboard_back(win_, panel_);
  return ok();
}

Result<bool> GtkWin::has_keyboard_impl() const {
  return panel::has_keyboard(win_);
}

// ---------------------------------------------------------------------------------------------
// Web views

void disable_hidden_throttling(WebKitSettings* settings) {
  WebKitFeatureList* list = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(list); ++i) {
    WebKitFeature* f = webkit_feature_list_get(list, i);
    if (std::strcmp(webkit_feature_get_identifier(f), kHiddenThrottling) == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(list);
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, bool own_only) {
  const gchar* allow[] = {"velmorin://localhost/*", nullptr};
  WebKitUserScript* s = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_only ? allow : nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// "scheme://host:port" of an http or https address, the port always written; none otherwise.
std::optional<std::string> web_origin(const std::string& url) {
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  std::optional<std::string> origin;
  const std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
  const char* host = g_uri_get_host(u);
  if ((scheme == "http" || scheme == "https") && host && *host) {
    int port = g_uri_get_port(u);
    if (port < 0) port = scheme == "https" ? 443 : 80;
    origin = fmt::format("{}://{}:{}", scheme, host, port);
  }
  g_uri_unref(u);
  return origin;
}

// A scheme as the grammar allows it, for the log; anything else is not repeated.
std::string scheme_for_log(const std::string& scheme) {
  const bool plain = !scheme.empty() && scheme.size() <= 32 &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                              c == '.';
                     });
  return plain ? scheme : std::string("unreadable");
}

// A page can go on asking: the failure is written once, then counted.
void to_browser(const std::string& url) {
  if (auto opened = open_in_browser(url); !opened)
    log::warn_repeated(kTarget, "could not open a page in the browser: {}", opened.error().chain());
}

// A new window never opens: a page of the view's own web origin opens in the view, through its
// navigation rule again; another web address goes to the desktop's browser; any other is dropped.
void open_new_window(WebKitWebView* view, const std::optional<std::string>& home,
                     const NavigationRequest& req) {
  const auto origin = web_origin(req.url);
  if (!origin) {
    log::warn(kTarget, "dropped a new window for a {} address", scheme_for_log(req.scheme));
  } else if (home && *origin == *home) {
    webkit_web_view_load_uri(view, req.url.c_str());
  } else {
    to_browser(req.url);
  }
}

GtkView::GtkView(GtkShell& shell, const std::string& window, const WebViewOptions& o)
    : WebView(shell), shell_(shell), label_(o.label), window_(window), kind_(o.kind), composited_(o.kind == ViewKind::Local),
      rule_(o.navigation),
      dialogs_(o.dialogs), bounds_(o.bounds) {
  ucm_ = webkit_user_content_manager_new();
  WebKitWebContext* context = nullptr;
  if (kind_ == ViewKind::Local) {
    context = shell.local_context();
    add_script(ucm_, std::string(assets::transport_script()), true);
    add_script(ucm_, kConsoleHook, true);
    for (const auto& s : shell.page_scripts()) add_script(ucm_, s, true);
    for (const auto& s : o.init_scripts) add_script(ucm_, s, true);
    g_signal_connect(ucm_, "script-message-received::velmorin", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kHandlerName.data());
  } else {
    std::string dir = o.data_dir.empty() ? shell.data_dir() + "/site" : o.data_dir;
    std::string cache = dir + "/cache";
    WebKitWebsiteDataManager* m = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    site_context_ = webkit_web_context_new_with_website_data_manager(m);
    g_object_unref(m);
    context = site_context_;
    home_origin_ = web_origin(o.url);
    for (const auto& s : o.init_scripts) add_script(ucm_, s, false);
  }
  // The local pages drawn alike share one web process: each of them alone would cost a process
  // of its own (tens of MB), for pages of one origin that are built and kept for the whole run.
  // A related view takes its context and process from its relative, keeping its own settings
  // and content manager.
  WebKitWebView* relative = kind_ == ViewKind::Local ? shell.local_peer(composited_) : nullptr;
  auto* widget = relative ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative,
                                         "user-content-manager", ucm_, nullptr)
                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", ucm_, nullptr);
  view_ = WEBKIT_WEB_VIEW(widget);
  g_object_ref_sink(view_);
  g_object_set_data(G_OBJECT(view_), "velmorin-view", this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // WebKitGTK 2.50 blends each repaint of a page drawn without GPU compositing over its last
  // frame: a see-through page (the bar) would thicken wherever it is painted again and show the
  // frames before through its translucent parts. So the local pages are composited, all of them:
  // a web process crashes when pages drawn both ways, or two pages drawn without compositing
  // beside a composited one anywhere in the program, share it. The site, alone in its process,
  // keeps no layers.
  webkit_settings_set_hardware_acceleration_policy(
      settings, composited_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (kind_ == ViewKind::Local) disable_hidden_throttling(settings);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (o.background) {
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0,
              o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_dialog), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crashed), this);
  gtk_widget_set_can_focus(GTK_WIDGET(view_), TRUE);
}

GtkView::~GtkView() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), "velmorin-view", nullptr);
    g_object_unref(view_);
  }
  if (ucm_) {
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_object_unref(ucm_);
  }
  if (site_context_) g_object_unref(site_context_);
}

void GtkView::start(const std::string& url) {
  webkit_web_view_load_uri(view_, kind_ == ViewKind::Local ? local_url(url).c_str() : url.c_str());
}

void GtkView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  bridge::From from{v->label_, v->window_, v->local_now()};
  std::string body = text ? text : "";
  g_free(text);
  v->shell_.router().on_message(from, body);
}

void GtkView::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  v->committed_ = uri ? uri : "";
  if (v->kind_ == ViewKind::Local) v->shell_.router().page_loaded(v->label_);
}

NavigationRequest describe(const char* uri) {
  NavigationRequest r;
  r.url = uri ? uri : "";
  if (GUri* u = g_uri_parse(r.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    r.scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
    r.host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
    r.path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
    g_uri_unref(u);
  } else if (auto colon = r.url.find(':'); colon != std::string::npos) {
    r.scheme = r.url.substr(0, colon);
  }
  if (r.path.empty()) r.path = "/";
  return r;
}

gboolean GtkView::on_policy(WebKitWebView* view, WebKitPolicyDecision* d,
                            WebKitPolicyDecisionType t, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return v->on_page_answer(d);
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest req = describe(webkit_uri_request_get_uri(request));
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    open_new_window(view, v->home_origin_, req);
    return TRUE;
  }
  auto decision = v->rule_ ? v->rule_(req) : NavigationDecision::Allow;
  if (decision != NavigationDecision::Allow) {
    webkit_policy_decision_ignore(d);
    if (decision == NavigationDecision::Browser) to_browser(req.url);
    return TRUE;
  }
  webkit_policy_decision_use(d);
  return TRUE;
}

gboolean GtkView::on_page_answer(WebKitPolicyDecision* d) {
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
  if (kind_ != ViewKind::Site || !rule_ || !webkit_response_policy_decision_is_main_frame_main_resource(rd))
    return FALSE;
  NavigationRequest req =
      describe(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd)));
  req.page_answer = true;
  const auto decision = rule_(req);
  if (decision == NavigationDecision::Allow) return FALSE;  // shown, or saved as WebKit sees fit
  webkit_policy_decision_ignore(d);
  if (decision == NavigationDecision::Browser) to_browser(req.url);
  return TRUE;
}

gboolean GtkView::on_dialog(WebKitWebView*, WebKitScriptDialog* d, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->dialogs_) return FALSE;
  auto dialog = std::make_shared<GtkDialog>(d);
  return v->dialogs_(dialog) ? TRUE : FALSE;
}

gboolean GtkView::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (e->type == GDK_BUTTON_PRESS)
    if (GtkWin* w = v->shell_.native_window(v->window_))
      w->pressed(Press{e->button, e->x_root, e->y_root, e->time});
  return FALSE;
}

void GtkView::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                       : "was ended";
  log::warn(kTarget, "the web process of the page {} {}", static_cast<GtkView*>(self)->label_, why);
}

void GtkView::on_destroy(GtkWidget*, gpointer self) {
  auto* v = static_cast<GtkView*>(self);
  if (!v->view_) return;
  g_signal_handlers_disconnect_by_data(v->view_, v);
  g_object_set_data(G_OBJECT(v->view_), "velmorin-view", nullptr);
  if (v->ucm_) g_signal_handlers_disconnect_by_data(v->ucm_, v);
  WebKitWebView* view = v->view_;
  v->view_ = nullptr;
  std::string label = v->label_;
  GtkShell& shell = v->shell_;
  auto keep = shell.webview(label);
  shell.view_destroyed(label);
  g_object_unref(view);
}

Result<std::string> GtkView::url_impl() const {
  return committed_;
}

Result<void> GtkView::navigate_impl(const std::string& url) {
  start(url);
  return ok();
}

Result<void> GtkView::reload_impl() {
  webkit_web_view_reload(view_);
  return ok();
}

Result<void> GtkView::evaluate_impl(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return ok();
}

// The views of a window stack in a vertical box: the width follows the window, every view but
// the last keeps the height of its bounds and the last takes the rest, so the window can still
// shrink below the sum of the heights asked.
void relayout(GtkWidget* box) {
  if (!box || !GTK_IS_BOX(box)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* it = children; it; it = it->next) {
    auto* child = GTK_WIDGET(it->data);
    bool last = it->next == nullptr;
    gtk_box_set_child_packing(GTK_BOX(box), child, last, TRUE, 0, GTK_PACK_START);
    int height = -1;
    if (auto* v = static_cast<GtkView*>(g_object_get_data(G_OBJECT(child), "velmorin-view")))
      if (!last && v->bounds()) height = static_cast<int>(std::lround(v->bounds()->height));
    gtk_widget_set_size_request(child, -1, height);
  }
  g_list_free(children);
}

Result<void> GtkView::set_bounds_impl(Bounds b) {
  bounds_ = b;
  relayout(gtk_widget_get_parent(GTK_WIDGET(view_)));
  return ok();
}

Result<void> GtkView::focus_impl() {
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok();
}

struct ClearJob {
  UniqueFunction<void(Result<void>)> done;
};

void cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  GError* error = nullptr;
  gboolean ok_ = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                          result, &error);
  Result<void> r = ok();
  if (!ok_) {
    r = Error(error ? error->message : "the website data could not be cleared");
    if (error) g_error_free(error);
  }
  if (job->done) job->done(std::move(r));
}

Result<void> GtkView::clear_site_data_impl(UniqueFunction<void(Result<void>)> done) {
  WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(view_);
  if (!m) return Error("the web view has no website data");
  auto* job = new ClearJob{std::move(done)};
  webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, cleared, job);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// The shell

GtkShell::GtkShell(ShellOptions o) : options_(std::move(o)), router_(*this, options_.permissions) {
  WebKitWebsiteDataManager* m = nullptr;
  if (!options_.data_dir.empty()) {
    std::string dir = options_.data_dir + "/pages";
    std::string cache = options_.data_dir + "/pages-cache";
    m = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
  } else {
    m = webkit_website_data_manager_new_ephemeral();
  }
  local_context_ = webkit_web_context_new_with_website_data_manager(m);
  g_object_unref(m);
  // Pages of the asset table, never browsed back and forth: no page cache, little memory cache.
  webkit_web_context_set_cache_model(local_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(local_context_, kOwnScheme.data(), on_scheme, this,
                                         nullptr);
  // The pages' "prefers-color-scheme" follows GTK's preference: start from the desktop's.
  set_color_scheme_impl(ColorScheme::System);
  follow_desktop_scheme();
}

GtkShell::~GtkShell() {
  end_queue();
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  views_.clear();
  windows_.clear();
  if (local_context_) g_object_unref(local_context_);
}

void GtkShell::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!s->options_.assets) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no assets");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto r = assets::serve(*s->options_.assets, s->options_.csp, path ? path : "/");
  auto* bytes = new std::vector<std::uint8_t>(std::move(r.body));
  GBytes* b = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  if (r.policy) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", r.policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(b);
}

Result<void> GtkShell::post(UniqueFunction<void()> task) {
  std::lock_guard lock(queue_->m);
  if (queue_->ended) return Error(std::string(kLoopEnded));
  queue_->tasks.push_back(std::move(task));
  if (!queue_->scheduled) {
    queue_->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<PostQueue>(queue_),
                    free_queue_ref);
  }
  return ok();
}

void GtkShell::end_queue() {
  std::deque<UniqueFunction<void()>> dropped;
  {
    std::lock_guard lock(queue_->m);
    queue_->ended = true;
    dropped.swap(queue_->tasks);
  }
  // Dropping them here lets their waiters (on_main) see the end; their destructors may post,
  // which is refused by now.
  dropped.clear();
}

void GtkShell::request_exit(int code) {
  auto posted = post([this, code] {
    if (!running_) return;
    bool prevent = false;
    RunEvent e{RunEvent::Kind::ExitRequested, code, {}, &prevent};
    if (run_handler_) run_handler_(e);
    if (prevent) return;
    exit_code_ = code;
    RunEvent done{RunEvent::Kind::Exit, code, {}, nullptr};
    if (run_handler_) run_handler_(done);
    running_ = false;
    gtk_main_quit();
  });
  (void)posted;
}

int GtkShell::run() {
  if (!on_main_thread() || ran_) return 1;
  ran_ = true;
  running_ = true;
  auto ready = post([this] {
    RunEvent e{RunEvent::Kind::Ready, 0, {}, nullptr};
    if (run_handler_) run_handler_(e);
  });
  (void)ready;
  gtk_main();
  end_queue();
  return exit_code_;
}

Result<std::shared_ptr<Window>> GtkShell::create_window_impl(const WindowOptions& options) {
  if (options.label.empty()) return Error("a window needs a label");
  if (windows_.count(options.label))
    return Error(fmt::format("a window labelled {} already exists", options.label));
  auto w = std::make_shared<GtkWin>(*this, options);
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

Result<std::shared_ptr<WebView>> GtkShell::add_webview_impl(std::string_view window,
                                                            const WebViewOptions& options) {
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second->alive())
    return Error(fmt::format("there is no window labelled {}", window));
  if (options.label.empty()) return Error("a web view needs a label");
  if (views_.count(options.label))
    return Error(fmt::format("a web view labelled {} already exists", options.label));
  if (options.kind == ViewKind::Site && options.url.empty())
    return Error("a site view needs an address");
  auto v = std::make_shared<GtkView>(*this, std::string(window), options);
  views_[options.label] = v;
  if (options.kind == ViewKind::Local) router_.add_view(options.label, std::string(window));
  GtkWidget* widget = GTK_WIDGET(v->native());
  gtk_box_pack_start(GTK_BOX(it->second->box()), widget, TRUE, TRUE, 0);
  relayout(it->second->box());
  gtk_widget_show(widget);
  if (options.focus) gtk_widget_grab_focus(widget);
  if (it->second->is_panel()) panel::follow_shape(it->second->widget(), v->native());
  v->start(options.url);
  return std::shared_ptr<WebView>(v);
}

void GtkShell::set_color_scheme_impl(ColorScheme scheme) {
  scheme_ = scheme;
  bool dark = scheme == ColorScheme::Dark ||
              (scheme == ColorScheme::System && desktop_prefers_dark());
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The session bus when there is one; never started for us (GLib would launch a bus of its own
// for an X display without one).
GDBusConnection* session_bus() {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer self) {
  static_cast<GtkShell*>(self)->desktop_scheme_changed();
}

void GtkShell::follow_desktop_scheme() {
  bus_ = session_bus();
  if (!bus_) return;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      on_setting_changed, this, nullptr);
}

void GtkShell::desktop_scheme_changed() {
  if (scheme_ == ColorScheme::System) set_color_scheme(ColorScheme::System);
}

bool GtkShell::desktop_prefers_dark() const {
  // The settings portal's colour scheme: 1 prefers dark, 2 prefers light, 0 no preference.
  if (GDBusConnection* bus = session_bus()) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* v = nullptr;
      g_variant_get(reply, "(v)", &v);
      while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
      }
      std::optional<bool> dark;
      if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        auto scheme = g_variant_get_uint32(v);
        if (scheme == 1) dark = true;
        if (scheme == 2) dark = false;
      }
      if (v) g_variant_unref(v);
      g_variant_unref(reply);
      if (dark) return *dark;
    }
  }
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
  bool dark = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, "-Dark") ||
                        g_str_has_suffix(theme, ":dark"));
  g_free(theme);
  return dark;
}

struct PanelJob {
  UniqueFunction<void(bool)> done;
};

constexpr int kPanelImageSize = 64;  // logical points

// The PNG at the panel's image size in physical pixels; null when it does not decode.
GdkPixbuf* panel_image(const std::vector<std::uint8_t>& png, int scale) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
      out = gdk_pixbuf_scale_simple(pb, kPanelImageSize * scale, kPanelImageSize * scale,
                                    GDK_INTERP_BILINEAR);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The image goes before the text, where a message dialog keeps its own.
void show_panel_image(GtkWidget* dialog, GdkPixbuf* image, int scale) {
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = text ? gtk_widget_get_parent(text) : nullptr;
  if (!row || !GTK_IS_BOX(row)) return;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(image, scale, nullptr);
  GtkWidget* picture = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  gtk_widget_set_valign(picture, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), picture, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), picture, 0);
  gtk_widget_show(picture);
}

Result<void> GtkShell::show_message_impl(MessagePanel panel, UniqueFunction<void(bool)> done) {
  GtkWindow* parent = nullptr;
  if (GtkWin* w = native_window(panel.parent); w && w->widget()) parent = GTK_WINDOW(w->widget());
  GtkWidget* d = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
      panel.confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", panel.message.c_str());
  if (parent) {
    // Modal over its own window only: the bar and the main window still take their input. No
    // nested loop either: the page's script waits for the answer, the main thread does not.
    GtkWindowGroup* group = gtk_window_has_group(parent) ? gtk_window_get_group(parent) : nullptr;
    if (!group) {
      group = gtk_window_group_new();
      gtk_window_group_add_window(group, parent);
      g_object_unref(group);  // the windows hold it
    }
    gtk_window_group_add_window(group, GTK_WINDOW(d));
  }
  // Return answers OK, as a user expects of a question the page asks.
  gtk_dialog_set_default_response(reinterpret_cast<::GtkDialog*>(d), GTK_RESPONSE_OK);
  const int scale = gtk_widget_get_scale_factor(d);
  if (GdkPixbuf* image = panel_image(panel.icon_png, scale)) {
    show_panel_image(d, image, scale);
    gtk_window_set_icon(GTK_WINDOW(d), image);
    g_object_unref(image);
  }
  auto* job = new PanelJob{std::move(done)};
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* j = static_cast<PanelJob*>(data);
        auto finish = std::move(j->done);
        j->done = {};
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (finish) finish(response == GTK_RESPONSE_OK);
      }),
      job, +[](gpointer data, GClosure*) { delete static_cast<PanelJob*>(data); },
      GConnectFlags(0));
  // Comes forward with the keyboard: the page waits for this answer.
  gtk_window_present(GTK_WINDOW(d));
  return ok();
}

Result<PhysicalPoint> GtkShell::cursor_position_impl() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Error("there is no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  int scale = 1;
  if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y))
    scale = gdk_monitor_get_scale_factor(m);
  return PhysicalPoint{std::int64_t{x} * scale, std::int64_t{y} * scale};
}

std::vector<Monitor> GtkShell::monitors_impl() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    out.push_back(Monitor{PhysicalPoint{std::int64_t{g.x} * s, std::int64_t{g.y} * s},
                          PhysicalSize{std::int64_t{g.width} * s, std::int64_t{g.height} * s},
                          static_cast<double>(s), gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

// The libraries beneath (the engine's memory watch, the TLS library's random source) open
// descriptors of their own without close-on-exec: the new run must not inherit them. Marked
// rather than closed, so that they still work should the exec fail.
void keep_descriptors_from_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::vector<int> open_now;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int fd = std::atoi(name.c_str());
    if (fd > 2) open_now.push_back(fd);
  }
  for (int fd : open_now) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Result<void> GtkShell::restart(const std::vector<std::string>& args) {
  auto self = own_executable();
  if (!self) return Error("the program's own path cannot be read");
  std::string path = self->string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info(kTarget, "restarting");
  keep_descriptors_from_exec();
  // The new run takes the user's umask as its own starting one, as this run did.
  const mode_t own = ::umask(started_umask());
  execv(path.c_str(), argv.data());
  const int failed = errno;
  ::umask(own);
  return Error(fmt::format("could not restart: {}", std::strerror(failed)));
}

}  // namespace

GtkWidget* native_window(Window& window) {
  auto* w = dynamic_cast<GtkWin*>(&window);
  return w ? w->widget() : nullptr;
}

WebKitWebView* native_webview(WebView& view) {
  auto* v = dynamic_cast<GtkView*>(&view);
  return v ? v->native() : nullptr;
}

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options) {
  // The composited pages paint their layers with the processor: painted by the GPU path, the
  // web process keeps its drawing caches, tens of MB beside pages this small (95 MB more at
  // login, 120 after the windows were used), and a window's first frame comes seconds late.
  // Set before GTK and WebKit start, and before any thread of the engine reads the environment;
  // the web processes inherit it.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return Error("could not open the display");
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(options)));
}

}  // namespace velmorin::os
