// The bar panel on GTK 3 (X11 backend).
//
// Window managers stack a focused full-screen window above every window they manage, those
// kept above included; a window they do not manage (override-redirect) stays where it is put.
// So the panel is one: it places, raises and moves itself, takes the X input focus itself while
// it is lent the keyboard, and hands it back to the window that had it.
#include "os/bar_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "os/keyboard_holder.hpp"
#include "os/panel_shape.hpp"

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os::panel {

namespace {

constexpr const char* kStateKey = "velmorin-panel";

struct State {
  GtkWidget* window = nullptr;
  // Hidden, it stays mapped, cut to nothing and taking no clicks: its composited view keeps its
  // drawing set up, so a dictation's first frame comes at once and is of the dictation's own
  // state, not the frame left from before the hide.
  bool hidden = true;
  WebKitWebView* view = nullptr;
  // Who had the keyboard when it was lent to the panel.
  std::optional<KeyboardHolder> lender;
  std::optional<std::vector<ShapeRect>> shape;
  gulong composited = 0;
  // A move with the pointer under way.
  bool moving = false;
  int from_x = 0, from_y = 0;
  double from_root_x = 0, from_root_y = 0;
};

void free_state(gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->composited) g_signal_handler_disconnect(gtk_widget_get_screen(s->window), s->composited);
  if (s->view) g_object_remove_weak_pointer(G_OBJECT(s->view), reinterpret_cast<gpointer*>(&s->view));
  delete s;
}

State* state_of(GtkWidget* win) {
  return static_cast<State*>(g_object_get_data(G_OBJECT(win), kStateKey));
}

std::uint32_t xid_of(GtkWidget* win) {
  GdkWindow* g = gtk_widget_get_window(win);
  return g && GDK_IS_X11_WINDOW(g) ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(g)) : 0;
}

// Clicks fall through wherever the page draws nothing; without a compositor the window itself
// is cut to the same region, or its transparent parts would show black.
void apply_shape(State& s) {
  GdkWindow* g = gtk_widget_get_window(s.window);
  if (!g) return;
  if (s.hidden) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(g, none, 0, 0);
    cairo_region_destroy(none);
    cut_window(xid_of(s.window), std::vector<PixelRect>{});
    return;
  }
  if (!s.shape) return;
  const int width = gtk_widget_get_allocated_width(s.window);
  const int height = gtk_widget_get_allocated_height(s.window);
  const auto rows = shape_rows(*s.shape, width, height);
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rows) {
    cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &c);
  }
  gdk_window_input_shape_combine_region(g, region, 0, 0);
  cairo_region_destroy(region);
  if (gdk_screen_is_composited(gtk_widget_get_screen(s.window))) {
    cut_window(xid_of(s.window), std::nullopt);
    return;
  }
  const int scale = gdk_window_get_scale_factor(g);
  std::vector<PixelRect> device;
  device.reserve(rows.size());
  for (const auto& r : rows) device.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale});
  cut_window(xid_of(s.window), device);
}

// The page then draws nothing until it is sent its next state.
void blank(State& s) {
  if (s.view)
    webkit_web_view_evaluate_javascript(s.view, "window.__velmorinHidden && window.__velmorinHidden()",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The view's drawing is set up by the first frames it draws with something in them (a second or
// more on a loaded machine), so the page it loaded with is drawn first. Then the page is told it
// is hidden, so that the first dictation does not show that frame.
constexpr guint kSetUpMs = 3000;

gboolean blank_after_set_up(gpointer window) {
  if (auto* s = state_of(GTK_WIDGET(window)); s && s->hidden) blank(*s);
  return G_SOURCE_REMOVE;
}

void on_shape(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer window) {
  auto* s = state_of(GTK_WIDGET(window));
  if (!s) return;
  JSCValue* value = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto rects = parse_panel_shape(text ? text : "");
  g_free(text);
  if (!rects) return;
  s->shape = rects.take();
  apply_shape(*s);
  // Its page is drawn: mapped now, still hidden, its drawing is set up while nobody waits for it.
  if (!gtk_widget_get_visible(s->window) && s->hidden) {
    gtk_widget_show(s->window);
    g_timeout_add_full(G_PRIORITY_DEFAULT, kSetUpMs, blank_after_set_up, g_object_ref(s->window),
                       g_object_unref);
  }
}

void on_composited(GdkScreen*, gpointer data) { apply_shape(*static_cast<State*>(data)); }

void on_size(GtkWidget* win, GdkRectangle*, gpointer) {
  if (auto* s = state_of(win)) apply_shape(*s);
}

void on_realize(GtkWidget* win, gpointer) {
  if (GdkWindow* g = gtk_widget_get_window(win)) gdk_window_set_override_redirect(g, TRUE);
}

gboolean on_motion(GtkWidget* win, GdkEventMotion* e, gpointer) {
  auto* s = state_of(win);
  if (!s || !s->moving) return FALSE;
  const int x = s->from_x + static_cast<int>(e->x_root - s->from_root_x);
  const int y = s->from_y + static_cast<int>(e->y_root - s->from_root_y);
  gtk_window_move(GTK_WINDOW(win), x, y);
  moved(win, x, y);
  return TRUE;
}

gboolean on_release(GtkWidget* win, GdkEventButton*, gpointer) {
  auto* s = state_of(win);
  if (!s || !s->moving) return FALSE;
  s->moving = false;
  if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win))) gdk_seat_ungrab(seat);
  return TRUE;
}

gboolean on_grab_broken(GtkWidget* win, GdkEvent*, gpointer) {
  if (auto* s = state_of(win)) s->moving = false;
  return FALSE;
}

}  // namespace

void make_transparent(GtkWidget* win) {
  GdkScreen* screen = gtk_widget_get_screen(win);
  if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
  gtk_widget_set_app_paintable(win, TRUE);
}

void make_panel(GtkWidget* win) {
  GtkWindow* w = GTK_WINDOW(win);
  // A compositor draws no shadow of its own around a desktop window (the page draws the bar's),
  // and no window manager looks after this window to read its type otherwise.
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DESKTOP);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  auto* s = new State();
  s->window = win;
  g_object_set_data_full(G_OBJECT(win), kStateKey, s, free_state);
  s->composited = g_signal_connect(gtk_widget_get_screen(win), "composited-changed",
                                   G_CALLBACK(on_composited), s);
  gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(win, "size-allocate", G_CALLBACK(on_size), nullptr);
  g_signal_connect(win, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(win, "button-release-event", G_CALLBACK(on_release), nullptr);
  g_signal_connect(win, "grab-broken-event", G_CALLBACK(on_grab_broken), nullptr);
}

void follow_shape(GtkWidget* win, WebKitWebView* view) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  auto* s = state_of(win);
  if (!ucm || !s) return;
  s->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&s->view));
  std::string signal = std::string("script-message-received::") + kShapeHandler;
  g_signal_connect_object(ucm, signal.c_str(), G_CALLBACK(on_shape), win, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(ucm, kShapeHandler);
}

void moved(GtkWidget* win, int x, int y) {
  if (GdkWindow* g = gtk_widget_get_window(win)) gdk_window_move(g, x, y);
}

void show(GtkWidget* win) {
  auto* s = state_of(win);
  if (s) s->hidden = false;
  if (!gtk_widget_get_visible(win)) gtk_widget_show(win);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  if (GdkWindow* g = gtk_widget_get_window(win)) gdk_window_raise(g);
  if (s) apply_shape(*s);
}

void hide(GtkWidget* win) {
  auto* s = state_of(win);
  if (!s) return gtk_widget_hide(win);
  s->hidden = true;
  // Still mapped, it would keep the keyboard it was lent.
  give_keyboard_back(win, true);
  apply_shape(*s);
  blank(*s);
}

bool showing(GtkWidget* win) {
  auto* s = state_of(win);
  return gtk_widget_get_visible(win) && !(s && s->hidden);
}

void take_keyboard(GtkWidget* win) {
  auto* s = state_of(win);
  const auto self = xid_of(win);
  if (s && !s->lender && !focus_within(self)) s->lender = keyboard_holder();
  gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
  if (GdkWindow* g = gtk_widget_get_window(win)) gdk_window_raise(g);
  focus_window(self);
}

void give_keyboard_back(GtkWidget* win, bool panel) {
  gtk_window_set_accept_focus(GTK_WINDOW(win), !panel);
  auto* s = state_of(win);
  if (!s || !s->lender) return;
  auto lender = *s->lender;
  s->lender.reset();
  // GTK's own idea of the focus cannot be asked: during a key's grab (Escape, taken by the
  // key tap) it says the window has none. The X server's focus stays put through a grab.
  // When the user has moved the keyboard elsewhere meanwhile, it stays there.
  if (focus_within(xid_of(win))) give_keyboard_to(lender);
}

bool has_keyboard(GtkWidget* win) {
  GtkWindow* w = GTK_WINDOW(win);
  return focus_within(xid_of(win)) || gtk_window_has_toplevel_focus(w) || gtk_window_is_active(w);
}

void move_with_pointer(GtkWidget* win, double x_root, double y_root) {
  auto* s = state_of(win);
  GdkWindow* g = gtk_widget_get_window(win);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
  if (!s || !g || !seat) return;
  GdkEvent* trigger = gtk_get_current_event();
  auto grabbed = gdk_seat_grab(seat, g, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, trigger,
                               nullptr, nullptr);
  if (trigger) gdk_event_free(trigger);
  if (grabbed != GDK_GRAB_SUCCESS) return;
  gtk_window_get_position(GTK_WINDOW(win), &s->from_x, &s->from_y);
  s->from_root_x = x_root;
  s->from_root_y = y_root;
  s->moving = true;
}

}  // namespace velmorin::os::panel
