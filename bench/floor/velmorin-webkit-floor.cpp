// The web engine alone: a minimal WebKitGTK program with the views the desktop program keeps and
// none of its own code, drawn the same way (no GPU compositing). The memory benchmark runs it
// beside the program, under the same peers, and measures the program against it.
//   velmorin-webkit-floor DATA_DIR 1          one hidden window with one view
//   velmorin-webkit-floor DATA_DIR 2 hidden   one hidden window, two views in two contexts
//   velmorin-webkit-floor DATA_DIR 2 shown    the same window on the screen
// Each context has a data folder of its own under DATA_DIR ("local", "site"). Prints "ready"
// once every page has loaded, then runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// GLib's and GTK's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace {

int loading = 0;

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || --loading != 0) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

WebKitWebView* view_in(const std::string& dir) {
  const std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* m = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(m);
  g_object_unref(m);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  ++loading;
  webkit_web_view_load_html(view, "<p>hi</p>", nullptr);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "1") != 0 && std::strcmp(argv[2], "2") != 0)) {
    std::fprintf(stderr, "usage: %s DATA_DIR 1|2 [hidden|shown]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool two = std::strcmp(argv[2], "2") == 0;
  const bool shown = argc > 3 && std::strcmp(argv[3], "shown") == 0;
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "could not open the display\n");
    return 1;
  }
  // As the program's web-app window: 1280 x 860, a 40-pixel strip above the site.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  auto* first = view_in(dir + "/local");
  gtk_widget_set_size_request(GTK_WIDGET(first), -1, two ? 40 : -1);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(first), !two, TRUE, 0);
  if (two) gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_in(dir + "/site")), TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  if (shown) gtk_widget_show(window);
  gtk_main();
  return 0;
}
