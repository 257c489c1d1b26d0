#include "os/paint_memory_gtk.hpp"

#include <gtk/gtk.h>

namespace velmorin::os {

namespace {

// Long enough for the last frames of a closing window to have reached the X server.
constexpr guint kAfterHidingSeconds = 2;

bool scheduled = false;

gboolean give_back(gpointer) {
  scheduled = false;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return G_SOURCE_REMOVE;
  // Cairo gives back a segment none of whose frames is in use only when it is next asked for
  // one, once the X server is done with them: a small buffer asked for and dropped at once.
  gdk_display_sync(display);
  cairo_surface_t* s = gdk_window_create_similar_image_surface(gdk_get_default_root_window(),
                                                               CAIRO_FORMAT_ARGB32, 64, 64, 1);
  if (s) cairo_surface_destroy(s);
  return G_SOURCE_REMOVE;
}

}  // namespace

void window_hidden() {
  if (scheduled) return;
  scheduled = true;
  g_timeout_add_seconds(kAfterHidingSeconds, give_back, nullptr);
}

}  // namespace velmorin::os
