// The shell on GTK 3 and WebKitGTK 4.1 (X11 backend): the main loop and its post queue, the own
// origin's scheme handler, the windows and views by label, the colour scheme, message panels and
// the desktop's monitors and pointer. Its windows are in window_gtk.cpp, its views in
// webview_gtk.cpp.
#include "os/shell_impl_gtk.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "assets/asset_table.hpp"
#include "base/log.hpp"
#include "context/permissions.hpp"
#include "os/bar_gtk.hpp"
#include "os/process.hpp"
#include "os/shell_gtk.hpp"

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os {

namespace gtk {

struct PostQueue {
  std::mutex m;
  std::deque<UniqueFunction<void()>> tasks;
  bool scheduled = false;
  bool ended = false;
};

namespace {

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

}  // namespace

GtkShell::GtkShell(ShellOptions o)
    : options_(std::move(o)), queue_(std::make_shared<PostQueue>()),
      router_(*this, options_.permissions) {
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

Result<void> GtkShell::restart(const std::vector<std::string>& args) {
  auto self = own_executable();
  if (!self) return Error("the program's own path cannot be read");
  log::info(kTarget, "restarting");
  return restart_as(*self, args);
}

}  // namespace gtk

GtkWidget* native_window(Window& window) {
  auto* w = dynamic_cast<gtk::GtkWin*>(&window);
  return w ? w->widget() : nullptr;
}

WebKitWebView* native_webview(WebView& view) {
  auto* v = dynamic_cast<gtk::GtkView*>(&view);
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
  return std::unique_ptr<Shell>(std::make_unique<gtk::GtkShell>(std::move(options)));
}

}  // namespace velmorin::os
