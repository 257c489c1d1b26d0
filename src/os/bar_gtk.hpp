// The bar panel's native window, for the shell's windows (shell_gtk.cpp): a floating panel that
// never takes the focus on its own, stays above full-screen windows, takes clicks only where its
// page draws and, on a screen without a compositor, shows only that. Main thread.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmorin::os::panel {

// The script message handler through which a panel's page reports what it draws.
inline constexpr const char* kShapeHandler = "velmorin-shape";

// An RGBA visual and no painted background of GTK's own (the caller clears the colour).
void make_transparent(GtkWidget* window);
// Before the window is realised: kept above everything, on every workspace, out of the task bar
// and pager, never focused when shown.
void make_panel(GtkWidget* window);
// Its page's view, before the page loads: the window is shaped to what the page reports, and
// the view draws without the GPU.
void follow_shape(GtkWidget* window, WebKitWebView* view);
// After every move it is asked: GTK, which cannot learn where a window that no window manager
// looks after stands, may otherwise put it back where it last saw it.
void moved(GtkWidget* window, int x, int y);
// Shows and hides it. Hidden, it stays mapped once its page is drawn, cut to nothing and taking
// no clicks, so that its view keeps its drawing set up.
void show(GtkWidget* window);
void hide(GtkWidget* window);
// Shown and not hidden since.
bool showing(GtkWidget* window);
void take_keyboard(GtkWidget* window);
// `panel`: whether it takes the keyboard only when lent it.
void give_keyboard_back(GtkWidget* window, bool panel);
bool has_keyboard(GtkWidget* window);
// Moves it with the pointer from a press at (x_root, y_root) until the button is released.
void move_with_pointer(GtkWidget* window, double x_root, double y_root);

}  // namespace velmorin::os::panel
