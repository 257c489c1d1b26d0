// The focus probe over the session's accessibility bus, on a D-Bus connection of its own.
// GTK's accessibility bridge in this process keeps libatspi's one bus connection and serves the
// toolkit's objects on it from the main thread; libatspi and its main-loop glue are not
// thread-safe, so the probe shares none of it: no libatspi call that reaches the bus, no
// connection, no main context. GDBus connections may be called from any thread, so each question
// is asked on the caller's thread, every call bounded by the caller's limit.

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "os/focus_probe.hpp"

namespace velmorin::os {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::os";
// Asking the session bus for the accessibility bus may start the bus's launcher.
constexpr int kStartupLimitMs = 2000;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kCollection = "org.a11y.atspi.Collection";

// Owns the GError that a GLib call fills in through its address. One object may serve several
// calls in turn as long as the earlier ones succeeded, since GLib expects the pointer to be null
// on entry.
struct GErr {
  GError* e = nullptr;
  GErr() = default;
  GErr(const GErr&) = delete;
  GErr& operator=(const GErr&) = delete;
  ~GErr() {
    if (e) g_error_free(e);
  }
  bool timed_out() const { return e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }
  // The bus's answers when the addressed name has no connection any more, as after an application
  // has quit.
  bool gone() const {
    return e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                 g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  }
  // Without GDBus's "GDBus.Error:name: " in front.
  std::string message() const {
    if (!e || !e->message) return "no answer";
    // Strips the prefix in the error's own text, so this const method still alters the GError it
    // points to.
    g_dbus_error_strip_remote_error(e);
    return e->message;
  }
};

struct Reply {
  GVariant* v = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (v) g_variant_unref(v);
  }
};

// Takes over the reference it is given and drops it at the end of the scope; null is allowed and
// stands for no connection.
struct Connection {
  GDBusConnection* c = nullptr;
  explicit Connection(GDBusConnection* held = nullptr) : c(held) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c) g_object_unref(c);
  }
};

// An accessible object: the bus name of its application's connection and its path.
struct Node {
  std::string name;
  std::string path;
};

// A connection of our own to the bus at `address`.
GDBusConnection* open_bus(const char* address, GErr& err) {
  // Unlike the shared connection of g_bus_get, one made from an address is private to the caller
  // and does not end the process when the bus closes it. The message bus flag makes GDBus register
  // with the bus and receive a unique name.
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err.e);
}

// The accessibility bus's address, found as the toolkit finds it: the environment, else the
// session bus's launcher.
std::optional<std::string> bus_address(std::string& why) {
  if (const char* set = g_getenv("AT_SPI_BUS_ADDRESS"); set && *set) return std::string(set);
  GErr err;
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!session_address) {
    why = "no session bus: " + err.message();
    return std::nullopt;
  }
  Connection session(open_bus(session_address, err));
  g_free(session_address);
  if (!session.c) {
    why = "the session bus refused us: " + err.message();
    return std::nullopt;
  }
  Reply reply;
  reply.v = g_dbus_connection_call_sync(session.c, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                        "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                        G_DBUS_CALL_FLAGS_NONE, kStartupLimitMs, nullptr, &err.e);
  g_dbus_connection_close_sync(session.c, nullptr, nullptr);
  if (!reply.v) {
    why = "the session bus has no accessibility bus: " + err.message();
    return std::nullopt;
  }
  const gchar* address = nullptr;
  // The format borrows the text from the reply, so it is copied into the result before the reply
  // is released.
  g_variant_get(reply.v, "(&s)", &address);
  return std::string(address);
}

GDBusConnection* connect_to_accessibility_bus(std::string& why) {
  auto address = bus_address(why);
  if (!address) return nullptr;
  GErr err;
  GDBusConnection* bus = open_bus(address->c_str(), err);
  if (!bus) why = "the accessibility bus refused us: " + err.message();
  return bus;
}

// Keeps one connection and two caches between probes. A background thread makes the connection,
// while probe() asks its questions on the calling thread: the registry for the application, the
// application for its focused element, and that element for its role and states.
class BusProbe final : public FocusProbe, public std::enable_shared_from_this<BusProbe> {
 public:
  // The background thread holds a shared_ptr to the probe, so it can no longer be inside connect()
  // here.
  ~BusProbe() override {
    if (bus_) g_object_unref(bus_);
  }

  Probed probe(std::int64_t pid, std::chrono::milliseconds limit) override {
    // A reference of its own keeps the connection alive through the probe even if connect()
    // replaces bus_ meanwhile.
    Connection bus(connection(limit));
    if (!bus.c) {
      std::lock_guard lock(m_);
      return ProbeFailed{why_.empty() ? "the accessibility bus did not answer" : why_};
    }
    // The limit applies to each call and to the wait for a connection separately; a probe makes
    // several calls, so together they may take longer.
    const int call_ms = static_cast<int>(limit.count());
    auto app = application(bus.c, pid, call_ms);
    if (auto* failed = std::get_if<ProbeFailed>(&app)) return std::move(*failed);
    auto asked = focused_element(bus.c, std::get<Node>(app), call_ms);
    if (auto* vanished = std::get_if<Gone>(&asked)) {
      // The application's connection went since it was looked up; once more from the registry.
      forget(pid);
      // Walks the registry again, since forget() has just dropped the cached root object; a second
      // Gone ends the probe.
      app = application(bus.c, pid, call_ms);
      if (auto* failed = std::get_if<ProbeFailed>(&app)) return std::move(*failed);
      asked = focused_element(bus.c, std::get<Node>(app), call_ms);
      if (std::holds_alternative<Gone>(asked)) return ProbeFailed{vanished->why};
    }
    if (auto* failed = std::get_if<ProbeFailed>(&asked)) return std::move(*failed);
    if (std::holds_alternative<NothingFocused>(asked)) return NothingFocused{};
    return describe(bus.c, std::get<Node>(asked), call_ms);
  }

  // Connects in the background unless connected or connecting.
  void connect_soon() {
    {
      std::lock_guard lock(m_);
      // A closed connection counts as none. connecting_ is set under the same lock as this test,
      // so two callers cannot start two threads.
      if (connecting_ || (bus_ && !g_dbus_connection_is_closed(bus_))) return;
      connecting_ = true;
    }
    // The thread keeps the probe alive until it is done. This needs a shared_ptr owner, so the
    // method cannot be called from the constructor.
    auto self = shared_from_this();
    auto started = spawn_thread("velmorin-a11y", [self] { self->connect(); });
    if (!started) {
      std::lock_guard lock(m_);
      connecting_ = false;
      why_ = "the focus probe's thread did not start";
      log::warn(kTarget, "the focus probe's thread did not start: {}", started.error().chain());
    }
  }

 private:
  // Kept apart from ProbeFailed because probe() answers a vanished connection with a second
  // lookup, whereas it reports other failures at once.
  struct Gone {
    std::string why;
  };
  using Asked = std::variant<Node, NothingFocused, ProbeFailed, Gone>;

  static std::string failure(const GErr& err, int call_ms) {
    return err.timed_out() ? fmt::format("no answer within {} ms", call_ms) : err.message();
  }

  void connect() {
    std::string why;
    // May block on the bus, so m_ is taken only once the result is there.
    GDBusConnection* bus = connect_to_accessibility_bus(why);
    {
      std::lock_guard lock(m_);
      connecting_ = false;
      if (bus) {
        if (bus_) g_object_unref(bus_);
        bus_ = bus;
        why_.clear();
        // Both caches belong to the old bus: a new one hands out unique names afresh, so a
        // remembered name could point at a different process.
        pid_of_name_.clear();
        app_of_pid_.clear();
      } else {
        why_ = why;
      }
    }
    cv_.notify_all();
    if (!bus) log::info(kTarget, "the accessibility bus did not answer ({}); the focus stays unknown", why);
  }

  // The connection, a new reference; waits for one being made at most `limit`. A closed one (the
  // bus went) is made again.
  GDBusConnection* connection(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(m_);
      // The reference is added under the lock; otherwise connect() could release the last one
      // first.
      if (bus_ && !g_dbus_connection_is_closed(bus_)) return static_cast<GDBusConnection*>(g_object_ref(bus_));
    }
    connect_soon();
    std::unique_lock lock(m_);
    // Returns at once when nothing is being connected, also when the thread failed to start. After
    // the limit the attempt goes on and can still serve a later probe.
    cv_.wait_for(lock, limit, [&] { return !connecting_; });
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return static_cast<GDBusConnection*>(g_object_ref(bus_));
    return nullptr;
  }

  void forget(std::int64_t pid) {
    std::lock_guard lock(m_);
    app_of_pid_.erase(pid);
  }

  // The application's root object, from the registry's list of applications.
  std::variant<Node, ProbeFailed> application(GDBusConnection* bus, std::int64_t pid, int call_ms) {
    {
      std::lock_guard lock(m_);
      // A remembered application saves the walk through the registry; forget() removes it when its
      // connection proves gone.
      if (auto known = app_of_pid_.find(pid); known != app_of_pid_.end()) return known->second;
    }
    GErr err;
    Reply children;
    children.v = g_dbus_connection_call_sync(bus, kRegistry, kRootPath, kAccessible, "GetChildren",
                                             nullptr, G_VARIANT_TYPE("(a(so))"),
                                             G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err.e);
    if (!children.v) return ProbeFailed{"the accessibility registry: " + failure(err, call_ms)};
    GVariantIter* iter = nullptr;
    g_variant_get(children.v, "(a(so))", &iter);
    std::optional<Node> found;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    std::map<std::string, std::int64_t> seen;
    // m_ must be free during the walk: pid_of() locks it itself, which would deadlock on this
    // non-recursive mutex, and each question may last as long as the limit allows. The walk stops
    // at the first match.
    while (!found && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
      auto owner = pid_of(bus, name, call_ms);
      // An application that does not answer is passed over and does not fail the probe for another
      // one.
      if (!owner) continue;
      seen.emplace(name, *owner);
      if (*owner == pid) found = Node{name, path};
    }
    g_variant_iter_free(iter);
    std::lock_guard lock(m_);
    // Remembered even when the application was not found, so the next walk asks only about names
    // that are new or gave no answer.
    pid_of_name_.insert(seen.begin(), seen.end());
    if (!found) return ProbeFailed{fmt::format("pid {} is not on the accessibility bus", pid)};
    app_of_pid_[pid] = *found;
    return *found;
  }

  // The process behind a connection of the bus (a unique name never passes to another).
  std::optional<std::int64_t> pid_of(GDBusConnection* bus, const char* name, int call_ms) {
    {
      std::lock_guard lock(m_);
      if (auto known = pid_of_name_.find(name); known != pid_of_name_.end()) return known->second;
    }
    GErr err;
    Reply reply;
    reply.v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                          G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err.e);
    if (!reply.v) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.v, "(u)", &pid);
    return static_cast<std::int64_t>(pid);
  }

  // The application's first element in the focused state.
  static Asked focused_element(GDBusConnection* bus, const Node& app, int call_ms) {
    // The states are a bit set in two 32-bit words. ATSPI_STATE_FOCUSED is 12, so the first word
    // is 1 << 12 = 4096; the second, for states from 32 up, stays zero.
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    GVariantBuilder roles;
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    // The roles are a bit set as well, here an empty one. With MATCH_NONE an empty set excludes
    // nothing, so roles, attributes and interfaces do not narrow the search and the focused state
    // alone decides.
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    // g_variant_new uses up the four builders and the call below takes over the floating result,
    // so none of them is freed here. The 1 asks for a single match.
    GVariant* args = g_variant_new(
        "((aiia{ss}iaiiasib)uib)", &states, ATSPI_Collection_MATCH_ALL, &attributes,
        ATSPI_Collection_MATCH_NONE, &roles, ATSPI_Collection_MATCH_NONE, &interfaces,
        ATSPI_Collection_MATCH_NONE, FALSE, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE);
    GErr err;
    Reply matches;
    matches.v = g_dbus_connection_call_sync(bus, app.name.c_str(), app.path.c_str(), kCollection,
                                            "GetMatches", args, G_VARIANT_TYPE("(a(so))"),
                                            G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err.e);
    if (!matches.v) {
      if (err.gone()) return Gone{err.message()};
      return ProbeFailed{failure(err, call_ms)};
    }
    GVariantIter* iter = nullptr;
    g_variant_get(matches.v, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    Asked out = NothingFocused{};
    // The element keeps the bus name given in the answer, and describe() calls that name, not the
    // application's.
    if (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out = Node{name, path};
    g_variant_iter_free(iter);
    return out;
  }

  static Probed describe(GDBusConnection* bus, const Node& element, int call_ms) {
    GErr err;
    Reply role;
    role.v = g_dbus_connection_call_sync(bus, element.name.c_str(), element.path.c_str(), kAccessible,
                                         "GetRole", nullptr, G_VARIANT_TYPE("(u)"),
                                         G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err.e);
    // Without a role the probe fails, whereas missing states further down only leave editable
    // false.
    if (!role.v) return ProbeFailed{fmt::format("its focused element has no role ({})", failure(err, call_ms))};
    guint32 number = 0;
    g_variant_get(role.v, "(u)", &number);
    // The role's name from libatspi's table: a lookup in its enumeration, no bus.
    gchar* name = atspi_role_get_name(static_cast<AtspiRole>(number));
    FocusedElement out{name ? name : "unknown", false};
    g_free(name);

    Reply states;
    states.v = g_dbus_connection_call_sync(bus, element.name.c_str(), element.path.c_str(), kAccessible,
                                           "GetState", nullptr, G_VARIANT_TYPE("(au)"),
                                           G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &err.e);
    if (states.v) {
      GVariantIter* iter = nullptr;
      g_variant_get(states.v, "(au)", &iter);
      guint32 low = 0;
      // ATSPI_STATE_EDITABLE is 7: a low word of 4224 (4096 + 128) shifted right by 7 gives 33,
      // whose last bit is 1, so the element is editable; 4096 alone gives 32 and false.
      if (g_variant_iter_next(iter, "u", &low)) out.editable = (low >> ATSPI_STATE_EDITABLE) & 1u;
      g_variant_iter_free(iter);
    }
    return out;
  }

  // Guards bus_, connecting_, why_ and both maps. It is not held across a bus call, so a slow
  // answer holds up no other thread.
  std::mutex m_;
  std::condition_variable cv_;
  GDBusConnection* bus_ = nullptr;
  bool connecting_ = false;
  // Why the last attempt failed; empty before the first failure and after a success, when probe()
  // falls back to a general reason.
  std::string why_;
  std::map<std::string, std::int64_t> pid_of_name_;
  std::map<std::int64_t, Node> app_of_pid_;
};

}  // namespace

// Returns before the connection is there; a first probe waits for it within its own limit.
std::shared_ptr<FocusProbe> create_focus_probe() {
  auto probe = std::make_shared<BusProbe>();
  probe->connect_soon();
  return probe;
}

}  // namespace velmorin::os
