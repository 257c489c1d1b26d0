// Window shortcuts on GTK 3: one accelerator group a window, added once.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "os/shortcuts.hpp"

namespace velmorin::os {

namespace {

// The window keeps its accelerator group under this key, and its presence marks the window as
// already served.
constexpr const char* kTag = "velmorin-shortcuts";
const std::string kWidgetPrefix = "velmorin-";

struct Binding {
  std::string id;
  std::function<void(std::string_view)> on_activate;
};

// TRUE tells GTK that the key press is handled.
gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (b->on_activate) b->on_activate(b->id);
  return TRUE;
}

}  // namespace

Result<void> attach_shortcuts(const std::vector<std::string>& labels,
                              const std::vector<Shortcut>& shortcuts,
                              const std::function<void(std::string_view)>& on_activate) {
  std::optional<Error> failure;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    // The shell names each window's widget after its label.
    std::string name = gtk_widget_get_name(GTK_WIDGET(w));
    bool wanted = false;
    for (const auto& label : labels) wanted = wanted || name == kWidgetPrefix + label;
    // A window is served once: a later call with other shortcuts or another callback leaves its
    // group as it was.
    if (!wanted || g_object_get_data(G_OBJECT(w), kTag)) continue;
    GtkAccelGroup* group = gtk_accel_group_new();
    for (const auto& s : shortcuts) {
      auto spelled = toolkit_accelerator(s.accelerator);
      guint key = 0;
      GdkModifierType mods{};
      if (spelled) gtk_accelerator_parse(spelled->c_str(), &key, &mods);
      // The key stays 0 both when the spelling is unknown and when GTK cannot parse it. The loop
      // goes on, so of several failures the last one is reported.
      if (!key) {
        failure = Error("the shortcut " + s.accelerator + " cannot be read");
        continue;
      }
      auto* binding = new Binding{s.id, on_activate};
      // The closure owns the binding and deletes it when it is itself finalized, so each window
      // needs a binding of its own.
      GClosure* closure = g_cclosure_new(G_CALLBACK(on_accel), binding,
                                         [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); });
      gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
    gtk_window_add_accel_group(w, group);
    // The window took its own reference above; the one from creation passes to this tag and is
    // dropped with the window.
    g_object_set_data_full(G_OBJECT(w), kTag, group, g_object_unref);
  }
  g_list_free(windows);
  if (failure) return std::move(*failure);
  return ok();
}

}  // namespace velmorin::os
