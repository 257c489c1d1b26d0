/*
 * Carries calls from pages to the application and events back to pages. A message is parsed,
 * checked for permission, then answered by the application's handler or here; its answer returns
 * as a script that a PageResolver queues for the main thread. Events take the same queue to the
 * views that listen for them. Router::Core holds the shared state and can outlive the Router, so
 * late answers and queued work find a null host and do nothing.
 */
#include "bridge/router.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "context/permissions.hpp"

namespace velmorin::bridge {

namespace {
constexpr std::string_view kTarget = "velmorin_desktop_lib::bridge";
constexpr std::string_view kPageTarget = "velmorin_desktop_lib::page";
}  // namespace

// The key is printed before the command, the reverse of the parameters: ("open", "event", "missing
// required key") gives "invalid args `event` for command `open`: missing required key".
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

namespace {

// The id and the command of a message too long to be read whole, taken from its first level as
// the parser meets them. It stops once it has both, which the transport sends first.
class Head final : public nlohmann::json_sax<json::Value> {
 public:
  std::optional<std::int64_t> id;
  std::optional<std::string> cmd;

  // Values that can be neither an id nor a command are passed on as null, so that take() still
  // sees that the key was given.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t v) override { return scalar(std::int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) override {
    // Anything above 9223372036854775807 does not fit the signed id and counts as no id.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar(nullptr);
    return scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys deeper down are ignored, so the "id" in {"args": {"id": 9}} is not taken for the call's
    // own.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  using Scalar = std::variant<std::nullptr_t, std::int64_t, string_t*>;

  // A value of the first level: the id and the command count only when given once.
  bool take(const Scalar& v) {
    // Returning false ends the parse. An id that is repeated or not an integer ends it with `id`
    // empty, and the message then cannot be answered.
    if (key_ == "id") {
      if (id_seen_) {
        id.reset();
        return false;
      }
      id_seen_ = true;
      if (const auto* n = std::get_if<std::int64_t>(&v)) id = *n;
      else return false;
    } else if (key_ == "cmd") {
      // The parse ends once both keys are seen, so a second "cmd" can only turn up while the id is
      // still missing.
      if (cmd_seen_) return false;
      cmd_seen_ = true;
      if (auto* const* s = std::get_if<string_t*>(&v)) cmd = std::move(**s);
    }
    return !(id_seen_ && cmd_seen_);
  }
  bool scalar(const Scalar& v) {
    if (depth_ == 0) return false;  // not an object
    return depth_ == 1 ? take(v) : true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    // An object or array given as the id or the command counts as a value of the wrong kind; under
    // another key it is walked through without being kept.
    if (depth_ == 1 && !take(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return depth_ > 0;
  }

  std::size_t depth_ = 0;
  string_t key_;
  bool id_seen_ = false;
  bool cmd_seen_ = false;
};

// Reads just enough of an oversized message to answer it. With an id the call gets a refusal that
// names the limit, or "command not found" when no command was read; without one there is nothing
// to answer to, and the result is an Error.
Result<Message> refuse_unread(std::string_view text, std::size_t limit) {
  Head head;
  (void)json::Value::sax_parse(text.begin(), text.end(), &head);
  if (!head.id)
    return Error(fmt::format("the page message is longer than {} bytes and has no call id", limit));
  Message m;
  m.id = *head.id;
  m.args = json::Value::object();
  if (!head.cmd) {
    m.refusal = std::string(kCommandNotFound);
    return m;
  }
  m.cmd = std::move(*head.cmd);
  m.refusal =
      invalid_args(m.cmd, "args", fmt::format("longer than the {} bytes a call may carry", limit));
  return m;
}

}  // namespace

// An Error means the message has no usable id, so no answer can be sent. Every later problem is
// put in `refusal` of a Message that carries the id, and on_message() rejects the page's call with
// it.
Result<Message> parse_message(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return refuse_unread(text, limit);
  // Text a page cannot help sending (a lone surrogate, as JSON.stringify writes it) or nesting
  // past the bound is marked where it stands, so the call is still answered with its reason.
  auto parsed = json::parse(text, "page message", json::Repeated::marked, json::Unreadable::marked);
  if (!parsed) return std::move(parsed).error();
  json::Value v = std::move(parsed).take();
  if (!v.is_object()) return Error("the page message is not an object");
  auto id = v.find("id");
  // The id is echoed into a script: only an integer that JSON writes back as itself will do.
  if (id == v.end() || !id->is_number_integer()) return Error("the page message has no call id");
  Message m;
  if (id->is_number_unsigned()) {
    // 9223372036854775808 fits the unsigned type but would turn negative in the cast below, and
    // the answer would then go to another id.
    auto u = id->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error("the page message has no call id");
    m.id = static_cast<std::int64_t>(u);
  } else {
    m.id = id->get<std::int64_t>();
  }
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) {
    m.refusal = std::string(kCommandNotFound);
    return m;
  }
  m.cmd = std::move(cmd->get_ref<std::string&>());
  auto args = v.find("args");
  if (args == v.end() || args->is_null()) {
    m.args = json::Value::object();
  } else if (args->is_object()) {
    m.args = std::move(*args);
  } else if (auto marked = json::mark_reason(*args)) {
    m.refusal = invalid_args(m.cmd, "args", *marked);
  } else {
    m.refusal = invalid_args(m.cmd, "args", fmt::format("expected an object, found {}",
                                                        json::type_name(*args)));
  }
  return m;
}

// An answer of null to call 7 gives "window.__velmorinIpc && window.__velmorinIpc.settle(7, true,
// null);". The test in front makes the script do nothing on a page that lacks the object.
std::string settle_script(std::int64_t id, bool ok, const json::Ordered& value) {
  return fmt::format("window.__velmorinIpc && window.__velmorinIpc.settle({}, {}, {});", id,
                     ok ? "true" : "false", json::compact(value));
}

// `payload` is JSON text already checked, passed on as written so that a record keeps the order
// of its keys.
std::string deliver_script(std::string_view event, std::string_view payload) {
  // The event name goes through JSON to be quoted and escaped, while `payload` is pasted in
  // unchanged. Text that is not JSON would become script, which is why emit_to_windows() parses it
  // first.
  return fmt::format("window.__velmorinIpc && window.__velmorinIpc.deliver({}, {});",
                     json::compact(json::Value(std::string(event))), payload);
}

// State shared by the router, its resolvers and the work they queue. `m` guards `host`, which is
// read from any thread that answers or emits; the maps and the handler have no lock and must be
// touched on the main thread.
struct Router::Core : std::enable_shared_from_this<Router::Core> {
  std::mutex m;
  Host* host = nullptr;  // null once the router is gone
  const context::PermissionTable* table = nullptr;

  // Main thread only.
  CommandHandler handler;
  std::map<std::string, std::string, std::less<>> views;  // local view -> its window
  std::set<std::pair<std::string, std::string>, std::less<>> listens;  // (view, event)
  std::map<std::string, std::string, std::less<>> kept;                // window -> route (JSON)

  // Queues `work` for the main thread with the host still there when it runs.
  Result<void> post(UniqueFunction<void(Core&, Host&)> work) {
    // Held across host->post(), so the router's destructor cannot clear `host` in the middle of
    // the call. The queued closure locks `m` again, so a host must queue the work and not run it
    // inside post().
    std::lock_guard lock(m);
    if (!host) return Error("the page bridge is gone");
    auto self = shared_from_this();
    return host->post([self, work = std::move(work)]() mutable {
      Host* h = nullptr;
      {
        // The host is looked up again because the router may have gone while the work was queued.
        // The lock ends before `work` runs, so that work may call post() itself.
        std::lock_guard inner(self->m);
        h = self->host;
      }
      if (h) work(*self, *h);
    });
  }

  void deliver_to(Host& h, const std::string& view, std::string_view event,
                  std::string_view payload) {
    h.run_script(view, deliver_script(event, payload));
  }

  bool listening(std::string_view view, std::string_view event) const {
    return listens.count(std::pair<std::string, std::string>(view, event)) > 0;
  }
};

namespace {

// Holds the core weakly, so a handler that keeps a resolver for long does not keep the router's
// state alive.
class PageResolver final : public Resolver {
 public:
  PageResolver(std::weak_ptr<Router::Core> core, std::string view, std::int64_t id)
      : core_(std::move(core)), view_(std::move(view)), id_(id) {}

  void resolve(json::Ordered answer) override { settle(true, std::move(answer)); }
  void reject(std::string message) override { settle(false, json::Ordered(std::move(message))); }

 private:
  void settle(bool ok, json::Ordered value) {
    // The exchange lets exactly one caller through, even when two threads answer at the same
    // moment.
    if (done_.exchange(true)) return;
    auto core = core_.lock();
    if (!core) return;
    auto script = settle_script(id_, ok, value);
    // The script is built on the answering thread, but run on the main thread.
    auto posted = core->post([view = view_, script = std::move(script)](Router::Core&, Host& h) {
      h.run_script(view, script);
    });
    if (!posted) log::debug(kTarget, "an answer was dropped: {}", posted.error().chain());
  }

  std::weak_ptr<Router::Core> core_;
  std::string view_;
  std::int64_t id_;
  std::atomic<bool> done_{false};
};

Result<std::string> event_arg(const Message& m) {
  auto it = m.args.find("event");
  if (it == m.args.end()) return Error(invalid_args(m.cmd, "event", "missing required key"));
  if (auto marked = json::mark_reason(*it)) return Error(invalid_args(m.cmd, "event", *marked));
  if (!it->is_string())
    return Error(invalid_args(m.cmd, "event", fmt::format("expected a string, found {}",
                                                          json::type_name(*it))));
  return it->get<std::string>();
}

// A console line of a page, which the shell's console hook posts as {"console", "text"}.
bool log_console(std::string_view text, const From& from) {
  auto parsed = json::parse(text, "page message");
  if (!parsed || !parsed->is_object()) return false;
  auto level = parsed->find("console");
  auto line = parsed->find("text");
  if (level == parsed->end() || line == parsed->end() || !level->is_string() ||
      !line->is_string())
    return false;
  auto l = level->get<std::string>();
  auto s = line->get<std::string>();
  if (l == "error") log::error(kPageTarget, "{}: {}", from.webview, s);
  else if (l == "warn") log::warn(kPageTarget, "{}: {}", from.webview, s);
  else log::info(kPageTarget, "{}: {}", from.webview, s);
  return true;
}

}  // namespace

Router::Router(Host& host, const context::PermissionTable* table)
    : core_(std::make_shared<Core>()) {
  core_->host = &host;
  core_->table = table;
}

// Takes the lock that post() holds, so it waits for a post under way; work still queued then finds
// no host and is skipped.
Router::~Router() {
  std::lock_guard lock(core_->m);
  core_->host = nullptr;
}

void Router::set_handler(CommandHandler handler) { core_->handler = std::move(handler); }

void Router::add_view(const std::string& webview, const std::string& window) {
  core_->views[webview] = window;
}

// A fresh page has none of the old page's listeners and must listen again. Kept routes belong to
// the window and survive the load, so the new page can still receive one.
void Router::page_loaded(const std::string& webview) {
  auto& l = core_->listens;
  for (auto it = l.begin(); it != l.end();) {
    if (it->first == webview) it = l.erase(it);
    else ++it;
  }
}

void Router::remove_view(const std::string& webview) {
  page_loaded(webview);
  core_->views.erase(webview);
}

void Router::remove_window(const std::string& window) { core_->kept.erase(window); }

// Runs on the main thread, as it uses the handler and the maps without a lock. Permission is
// checked before `refusal`, so a caller that is not admitted learns nothing about its arguments.
void Router::on_message(const From& from, std::string_view text) {
  auto parsed = parse_message(text);
  if (!parsed) {
    if (text.size() > kMessageLimit || !log_console(text, from))
      log::warn(kTarget, "dropped a message of {}: {}", from.webview, parsed.error().chain());
    return;
  }
  Message m = std::move(parsed).take();
  auto resolver = std::make_shared<PageResolver>(core_, from.webview, m.id);

  context::Caller caller{from.webview, from.window, from.local};
  if (core_->table) {
    if (auto admitted = core_->table->admit(m.cmd, caller); !admitted)
      return resolver->reject(admitted.error().message());
  } else if (context::is_shell_command(m.cmd) || !from.local) {
    return resolver->reject(fmt::format("{} not allowed on window \"{}\", web view \"{}\"", m.cmd,
                                        from.window, from.webview));
  }
  if (m.refusal) return resolver->reject(*m.refusal);

  if (!context::is_shell_command(m.cmd)) {
    Invocation inv{m.cmd, std::move(m.args), Origin{from.window, from.webview}, resolver};
    bool known = core_->handler && core_->handler(inv);
    // If the handler answered and still returned false, this second answer is dropped by the
    // resolver.
    if (!known) resolver->reject(std::string(kCommandNotFound));
    return;
  }

  if (m.cmd == kListen || m.cmd == kUnlisten) {
    auto event = event_arg(m);
    if (!event) return resolver->reject(event.error().message());
    if (m.cmd == kUnlisten) {
      // Listening is a set entry, not a count: after two listens for one event, a single unlisten
      // ends both.
      core_->listens.erase({from.webview, *event});
      return resolver->resolve(nullptr);
    }
    // Only local views hear events; a listen from anywhere else is admitted by no table entry
    // that matters, but is not recorded either.
    bool known_view = core_->views.count(from.webview) > 0;
    if (known_view) core_->listens.emplace(from.webview, *event);
    resolver->resolve(nullptr);
    // The answer must reach the page before the kept route, or the page drops the route.
    if (known_view && *event == kNavigateEvent && core_->kept.count(from.window) > 0) {
      auto posted = core_->post([view = from.webview, window = from.window](Core& c, Host& h) {
        auto it = c.kept.find(window);
        // Checked again because the view may have stopped listening, or another view may have
        // taken the route, since this was queued. In the first case the route stays kept for the
        // next listen.
        if (it == c.kept.end() || !c.listening(view, kNavigateEvent)) return;
        auto route = std::move(it->second);
        c.kept.erase(it);
        c.deliver_to(h, view, kNavigateEvent, route);
      });
      (void)posted;
    }
    return;
  }
  Host* host = nullptr;
  {
    std::lock_guard lock(core_->m);
    host = core_->host;
  }
  if (!host) return;
  if (m.cmd == kStartDragging) {
    auto r = host->start_dragging(from.window);
    return r ? resolver->resolve(nullptr) : resolver->reject(r.error().message());
  }
  if (m.cmd == kToggleMaximize) {
    auto r = host->toggle_maximize(from.window);
    return r ? resolver->resolve(nullptr) : resolver->reject(r.error().message());
  }
  if (m.cmd == kPlatformQuery) return resolver->resolve("linux");
  // Reached by a command that counts as a shell command but has no branch above.
  resolver->reject(std::string(kCommandNotFound));
}

Result<void> Router::emit(std::string_view event, std::string_view payload) {
  return emit_to_windows(std::nullopt, event, payload);
}

Result<void> Router::emit_to(std::string_view window, std::string_view event,
                             std::string_view payload) {
  return emit_to_windows(std::string(window), event, payload);
}

// The payload is checked at once, so a caller gets that error directly; delivery itself happens
// later on the main thread. The closure therefore owns copies of the texts, and a successful
// result means queued, not heard.
Result<void> Router::emit_to_windows(std::optional<std::string> only, std::string_view event,
                                     std::string_view payload) {
  if (auto checked = json::parse(payload, "event payload"); !checked)
    return std::move(checked).error();
  return core_->post([only = std::move(only), event = std::string(event),
                      v = std::string(payload)](Core& c, Host& h) {
    // Both sets hold windows, not views: one listening view is enough for its window to count as
    // having heard the event.
    std::set<std::string, std::less<>> addressed, heard;  // windows
    // A window asked for alone keeps its route even before its page is made.
    if (only) addressed.insert(*only);
    for (const auto& [view, window] : c.views) {
      if (only && window != *only) continue;
      addressed.insert(window);
      if (!c.listening(view, event)) continue;
      c.deliver_to(h, view, event, v);
      heard.insert(window);
    }
    // Other events are lost when nobody listens; a navigation is kept for each addressed window
    // that did not hear it. Sent to "webapp" before it has a view, "/a" is kept; a later "/b"
    // replaces it, and the first listen receives "/b" alone.
    if (event != kNavigateEvent) return;
    for (const auto& w : addressed) {
      if (heard.count(w)) c.kept.erase(w);
      else c.kept[w] = v;
    }
  });
}

}  // namespace velmorin::bridge
