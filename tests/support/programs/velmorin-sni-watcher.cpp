// A StatusNotifier watcher for the tests' private session bus: it takes the watcher's name,
// accepts item registrations and reports each item on standard output, one line a fact:
//   registered BUS PATH
//   title TEXT
//   icon NAME
//   entry ID LABEL        (a menu item, top to bottom)
//   separator ID
//   menu-end
// A line "click LABEL" on standard input sends a click to the item's menu entry of that label.
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// GDBus checks incoming calls against this description before on_call or on_get sees them, so a
// method or property added here needs its answer there too. main registers the first interface in
// it.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// State of the one item being watched: a later registration overwrites the bus name and path. The
// D-Bus handlers, the timer and the standard input watch all run on the main loop's thread, so
// none of this is locked.
GDBusConnection* g_bus = nullptr;
std::string g_item_bus, g_item_path, g_menu_path;
std::map<std::string, int> g_labels;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Asks the item for one property and blocks for up to 5 seconds. Gives null on any error, a
// missing property included; otherwise the caller owns the value and must unref it.
GVariant* get_property(const std::string& name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, g_item_bus.c_str(), g_item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return nullptr;
  }
  GVariant* inner = nullptr;
  // Unpacking "v" yields a reference of its own, which is why the reply can be released before the
  // inner value is returned.
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// Reads the menu; false while it has no entries yet.
bool report_menu() {
  GError* err = nullptr;
  const gchar* none[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
  // for all properties.
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, g_item_bus.c_str(), g_menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return false;
  }
  guint revision = 0;
  GVariant* root = nullptr;
  // The reply is a revision and the root node, itself an id, its properties and its children;
  // hence index 2 below. Each child comes wrapped in a variant. Only the root's direct children
  // are reported, not the contents of submenus.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  bool any = g_variant_n_children(children) > 0;
  if (any) {
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* sub = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      gboolean visible = TRUE;
      // The lookups leave a variable alone when the key is absent, so an entry without a type is
      // an ordinary one and an entry without "visible" is shown. The "&s" strings point into props
      // and must not be used after its unref.
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "visible", "b", &visible);
      // Hidden entries are neither printed nor added to g_labels by this pass.
      if (visible) {
        if (type && std::string(type) == "separator") {
          say("separator " + std::to_string(id));
        } else {
          std::string text = label ? label : "";
          // With equal labels the last one wins: if "Open" has ids 3 and 7, "click Open" goes to
          // 7.
          g_labels[text] = id;
          say("entry " + std::to_string(id) + " " + text);
        }
      }
      g_variant_unref(props);
      g_variant_unref(sub);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    say("menu-end");
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return any;
}

// Runs every 50 ms until the menu has entries, since an item may register before it has filled its
// menu. It gives up at the 101st empty or failed read, after about 5 seconds when the replies are
// quick.
gboolean poll_menu(gpointer) {
  static int tries = 0;
  if (report_menu() || ++tries > 100) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

// Prints the facts that the item offers and skips those it does not. The menu is polled only when
// the item names a menu path.
void describe_item() {
  if (GVariant* v = get_property("Title")) {
    say(std::string("title ") + g_variant_get_string(v, nullptr));
    g_variant_unref(v);
  }
  if (GVariant* v = get_property("IconName")) {
    say(std::string("icon ") + g_variant_get_string(v, nullptr));
    g_variant_unref(v);
  }
  if (GVariant* v = get_property("Menu")) {
    g_menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_timeout_add(50, poll_menu, nullptr);
  }
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::string s = service ? service : "";
    // The argument may be a bus name or an object path. "/org/x/Item" means that path on the
    // caller's own connection; "org.x.App" means that name with the path "/StatusNotifierItem"; an
    // empty one means the caller with the default path.
    g_item_bus = s.empty() || s[0] == '/' ? sender : s;
    g_item_path = s.empty() || s[0] != '/' ? "/StatusNotifierItem" : s;
    // The answer goes out before describe_item, which makes blocking calls back to the item. An
    // item still waiting for its registration to return could not serve them, and each would run
    // into its timeout.
    g_dbus_method_invocation_return_value(call, nullptr);
    std::string full = g_item_bus + g_item_path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
    say("registered " + g_item_bus + " " + g_item_path);
    describe_item();
    return;
  }
  // The other declared method registers a host: it is acknowledged and nothing is recorded.
  // Without a reply the caller would wait for its timeout.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  std::string n = name;
  // Reported as true though no host need have registered, so that an item which looks for a host
  // before showing itself finds one.
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is the list of items: empty until the first registration, then one string of bus
  // name and path joined. The builder is given its type so that the empty list is still a valid
  // "as".
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (!g_item_bus.empty()) g_variant_builder_add(&b, "s", (g_item_bus + g_item_path).c_str());
  return g_variant_builder_end(&b);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  // End of input or a read error ends the main loop and with it the program, so a test can stop
  // the watcher by closing its standard input.
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string text(line, len);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.rfind("click ", 0) == 0) {
    // "click " is six characters, so "click Quit" looks up "Quit". The label must match exactly as
    // the entry line printed it.
    auto it = g_labels.find(text.substr(6));
    if (it == g_labels.end()) {
      say("no-such-entry");
    } else {
      // Sent without waiting for a reply: the "clicked" line says that the event was sent, not
      // that the item has acted on it.
      g_dbus_connection_call(g_bus, g_item_bus.c_str(), g_menu_path.c_str(),
                             "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", it->second, "clicked",
                                           g_variant_new_int32(0), 0u),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
      say("clicked " + std::to_string(it->second));
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name appear finds the
  // object already there. The vtable must outlive the registration, hence static.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The second callback also runs when the name cannot be had at all, for instance because another
  // watcher on the bus holds it: the program then prints "name-lost" and exits with 1.
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("watching"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        say("name-lost");
        std::exit(1);
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
