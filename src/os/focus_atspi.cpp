// The focus probe over the session's accessibility bus (libatspi). libatspi keeps one bus
// connection and its caches for the whole process, so every call is made on one thread of
// its own, which runs the connection's main context; a caller waits for the answer at most its
// limit and otherwise learns nothing.

#include <atspi/atspi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/function.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "os/focus_probe.hpp"

namespace velmorin::os {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::os";
// The limit of each call on the bus; starting the bus's launcher may take longer.
constexpr int kCallLimitMs = 250;
constexpr int kStartupLimitMs = 2000;

template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct GErr {
  GError* e = nullptr;
  ~GErr() {
    if (e) g_error_free(e);
  }
  std::string message() const { return e && e->message ? e->message : "no answer"; }
};

Probed probe_on_bus(std::int64_t pid) {
  Unref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  if (!desktop) return ProbeFailed{"the accessibility bus has no desktop"};
  GErr err;
  gint n = atspi_accessible_get_child_count(desktop.get(), &err.e);
  if (err.e) return ProbeFailed{err.message()};
  Unref<AtspiAccessible> app;
  for (gint i = 0; i < n && !app; ++i) {
    Unref<AtspiAccessible> child{atspi_accessible_get_child_at_index(desktop.get(), i, nullptr)};
    if (!child) continue;
    GErr perr;
    guint child_pid = atspi_accessible_get_process_id(child.get(), &perr.e);
    if (!perr.e && static_cast<std::int64_t>(child_pid) == pid) std::swap(app.p, child.p);
  }
  if (!app) return ProbeFailed{fmt::format("pid {} is not on the accessibility bus", pid)};

  Unref<AtspiCollection> collection{atspi_accessible_get_collection_iface(app.get())};
  if (!collection) return ProbeFailed{"the application cannot be searched"};
  GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(wanted, focused);
  Unref<AtspiStateSet> states{atspi_state_set_new(wanted)};
  g_array_free(wanted, TRUE);
  Unref<AtspiMatchRule> rule{atspi_match_rule_new(
      states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
      ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE)};
  GErr merr;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                 ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                                 &merr.e);
  if (merr.e || !matches) return ProbeFailed{merr.message()};
  Unref<AtspiAccessible> element;
  if (matches->len > 0) element.p = g_array_index(matches, AtspiAccessible*, 0);
  for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
  g_array_free(matches, TRUE);
  if (!element) return NothingFocused{};

  GErr rerr;
  AtspiRole role = atspi_accessible_get_role(element.get(), &rerr.e);
  if (rerr.e) return ProbeFailed{fmt::format("its focused element has no role ({})", rerr.message())};
  gchar* name = atspi_role_get_name(role);
  FocusedElement out{name ? name : "unknown", false};
  g_free(name);
  Unref<AtspiStateSet> element_states{atspi_accessible_get_state_set(element.get())};
  out.editable = element_states && atspi_state_set_contains(element_states.get(), ATSPI_STATE_EDITABLE);
  return out;
}

class AtspiProbe final : public FocusProbe, public std::enable_shared_from_this<AtspiProbe> {
 public:
  AtspiProbe() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

  void start() {
    auto self = shared_from_this();
    auto started = spawn_thread("velmorin-a11y", [self] { self->run(); });
    if (!started) log::warn(kTarget, "the focus probe's thread did not start: {}", started.error().chain());
  }

  Probed probe(std::int64_t pid, std::chrono::milliseconds limit) override {
    struct Pending {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Probed> answer;
    };
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(m_);
      if (!ready_) return ProbeFailed{"the accessibility bus did not answer"};
      if (busy_) return ProbeFailed{"the accessibility bus is still busy with an earlier question"};
      busy_ = true;
    }
    auto self = shared_from_this();
    auto* job = new UniqueFunction<void()>([self, pending, pid] {
      Probed got = probe_on_bus(pid);
      {
        std::lock_guard lock(self->m_);
        self->busy_ = false;
      }
      std::lock_guard lock(pending->m);
      pending->answer = std::move(got);
      pending->cv.notify_all();
    });
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_job, job, drop_job);
    std::unique_lock lock(pending->m);
    if (!pending->cv.wait_for(lock, limit, [&] { return pending->answer.has_value(); }))
      return ProbeFailed{fmt::format("no answer within {} ms", limit.count())};
    return std::move(*pending->answer);
  }

 private:
  static gboolean run_job(gpointer data) {
    (*static_cast<UniqueFunction<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
  static void drop_job(gpointer data) { delete static_cast<UniqueFunction<void()>*>(data); }

  void run() {
    g_main_context_push_thread_default(context_);
    atspi_set_timeout(kCallLimitMs, kStartupLimitMs);
    int failed = atspi_init();
    if (failed == 0 || failed == 1) atspi_set_main_context(context_);
    {
      std::lock_guard lock(m_);
      ready_ = failed == 0 || failed == 1;
    }
    if (failed != 0 && failed != 1) {
      log::info(kTarget, "the accessibility bus did not answer; the focus stays unknown");
      return;
    }
    g_main_loop_run(loop_);  // for the life of the process
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex m_;
  bool ready_ = false;
  bool busy_ = false;
};

}  // namespace

std::shared_ptr<FocusProbe> create_focus_probe() {
  auto probe = std::make_shared<AtspiProbe>();
  probe->start();
  return probe;
}

}  // namespace velmorin::os
