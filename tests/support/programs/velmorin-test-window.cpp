// A small GTK application for the paste tests: one window with a text entry that has the
// keyboard focus. Prints "ready {pid}" once the window is mapped and "text {…}" each time the
// entry's text changes (a line break in it written \n, a backslash \\, so that one change
// is one line), and "key Escape" each time Escape reaches it; ends on SIGTERM.
// Arguments: [title].

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void on_changed(GtkEditable* entry, gpointer) {
  std::string line;
  for (const char* c = gtk_entry_get_text(GTK_ENTRY(entry)); *c; ++c) {
    if (*c == '\n')
      line += "\\n";
    else if (*c == '\\')
      line += "\\\\";
    else
      line += *c;
  }
  std::printf("text %s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->keyval == GDK_KEY_Escape) {
    std::printf("key Escape\n");
    std::fflush(stdout);
  }
  return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "velmorin test window");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
