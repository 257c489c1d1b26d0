// The shell's windows on GTK 3: a top-level window holding its web views in a vertical box, its
// events handed to the shell's window handler, and the panel's ways for the bar.
#include "os/shell_impl_gtk.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "os/bar_gtk.hpp"
#include "os/paint_memory_gtk.hpp"

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os::gtk {

// Builds the window hidden and complete: size, style and icon first, then the signal handlers,
// then the native window. The handlers get a bare pointer to this object, so both the destructor
// and on_destroy disconnect them by that pointer before the object can go.
GtkWin::GtkWin(GtkShell& shell, const WindowOptions& o)
    : Window(shell), shell_(shell), label_(o.label), panel_(o.panel), resizable_(o.resizable) {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a top-level window and drops its own reference when it is destroyed. This extra one
  // keeps win_ a valid pointer until the destructor or on_destroy gives it back.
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
  // The default size alone would not hold for a fixed window, so the box asks for the same size.
  // set_inner_size_impl renews this request later.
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
  // Four bytes per pixel: a 32 × 32 icon needs 4096 bytes. A shorter buffer leaves the window
  // without this icon, as the pixbuf would read past its end. The product is taken in size_t, so
  // it does not wrap in a narrower type.
  if (o.icon_width > 0 && o.icon_height > 0 &&
      o.icon_rgba.size() >= std::size_t{o.icon_width} * o.icon_height * 4) {
    // g_bytes_new copies the pixels, so the icon does not depend on the options living on. The
    // pixbuf holds the bytes and the window holds the pixbuf, which is why both references are
    // dropped below.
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
  // Creates the GDK window now, while nothing is on screen, so calls that need one work before the
  // first show.
  gtk_widget_realize(win_);
}

// Disconnecting comes first: otherwise gtk_widget_destroy would run on_destroy on an object
// already being torn down. No Destroyed event is sent on this path. If on_destroy ran earlier,
// win_ is null and only the CSS provider is left to release.
GtkWin::~GtkWin() {
  if (win_) {
    g_signal_handlers_disconnect_by_data(win_, this);
    gtk_widget_destroy(win_);
    g_object_unref(win_);
  }
  if (css_) g_object_unref(css_);
}

// For a close request, prevent points to a local variable of the caller, so a handler must write
// its answer before window_event returns and must not keep the pointer.
void GtkWin::fire(WindowEventKind kind, bool* prevent) {
  WindowEvent e{label_, kind, prevent};
  shell_.window_event(e);
}

// TRUE stops GTK here and the window stays. FALSE lets GTK destroy it, which leads to on_destroy.
gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  bool prevent = false;
  w->fire(WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

// GTK sends this event for moves too, so the size is compared with the last one seen: dragging an
// 800 × 600 window fires nothing, widening it to 801 fires Resized once. FALSE lets GTK's own
// handling go on.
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

// Reported apart from Resized because the logical size can stay the same: 800 × 600 going from
// scale 1 to 2 passes on_configure unnoticed, yet inner_size_impl now gives 1600 × 1200.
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

// Reached when GTK destroys the widget, be it after on_delete, request_close_impl or destroy_impl.
// The pointers are cleared before the event goes out, so the destructor will not destroy the
// widget again, and a second destroy signal ends at the null check. The label is copied because it
// is still needed while the shell lets go of the window.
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

// A panel is shown and hidden through the panel functions, so its state is asked there too and not
// read from the widget.
Result<bool> GtkWin::is_visible_impl() const {
  return panel_ ? panel::showing(win_) : gtk_widget_get_visible(win_) != FALSE;
}

// Presenting also shows a hidden window and restores a minimized one, so this can do more than
// move the focus.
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

// Without a GDK window there is no state to read, and the answer is false. Minimizing is a request
// to the window manager, so the state may follow a moment after minimize_impl.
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

// A fixed window is left as it is, and that counts as success, not as an error.
Result<void> GtkWin::toggle_maximize_impl() {
  if (!resizable_) return ok();
  return VTRY(is_maximized_impl()) ? unmaximize_impl() : maximize_impl();
}

// Asks the same question as on_delete, for a close that comes from the program. win_ is checked
// again because a handler may already have destroyed the window.
Result<void> GtkWin::request_close_impl() {
  bool prevent = false;
  fire(WindowEventKind::CloseRequested, &prevent);
  if (!prevent && win_) gtk_widget_destroy(win_);
  return ok();
}

// Destroys without sending CloseRequested, so no handler can prevent it.
Result<void> GtkWin::destroy_impl() {
  gtk_widget_destroy(win_);
  return ok();
}

Result<void> GtkWin::set_title_impl(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(win_), title.c_str());
  return ok();
}

// GTK 3 knows whole scale factors only, such as 1 or 2.
Result<double> GtkWin::scale_factor_impl() const {
  return static_cast<double>(gtk_widget_get_scale_factor(win_));
}

// GTK gives logical pixels. They are widened to 64 bits before the multiplication, so the product
// cannot overflow an int.
Result<PhysicalSize> GtkWin::inner_size_impl() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
  auto s = gtk_widget_get_scale_factor(win_);
  return PhysicalSize{std::int64_t{w} * s, std::int64_t{h} * s};
}

Result<void> GtkWin::set_inner_size_impl(LogicalSize size) {
  // GTK accepts positive sizes only, so smaller ones are refused before rounding. Halves round up
  // here: 800.5 becomes 801.
  if (size.width < 1 || size.height < 1) return Error("a window needs a size of at least 1 × 1");
  int w = static_cast<int>(std::lround(size.width));
  int h = static_cast<int>(std::lround(size.height));
  // A window that is not resizable takes the size its content asks for.
  if (!resizable_) gtk_widget_set_size_request(box_, w, h);
  gtk_window_resize(GTK_WINDOW(win_), w, h);
  return ok();
}

// Each call replaces the hints set before. No size means empty hint flags, which lifts the earlier
// minimum.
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

// Takes logical pixels, while outer_position_impl returns physical ones: a move to (100, 50) at
// scale 2 reads back as (200, 100) once it has taken effect. A panel's own code is told of the new
// place as well.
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
  // One provider is made on first use and reloaded afterwards. Adding a new one per call would
  // pile them up on the style context.
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(win_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // CSS wants alpha from 0 to 1, so 128 becomes 0.502. fmt writes a decimal point whatever the
  // locale, which the CSS parser needs. The doubled braces are fmt's escape for single ones.
  auto css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.r, c.g,
                         c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  return ok();
}

// A drag continues a real button press, which the web view passes on from GtkView::on_press. The
// window manager needs its button, root position and time to take over the pointer. A panel is
// moved by the panel code from the same starting point instead.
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

}  // namespace velmorin::os::gtk
