/*
 * Stands in for the window system with plain objects: windows and web views sit in maps keyed by
 * label, and their setters store what was asked for. Posted tasks wait in a queue until drain or
 * run executes them on the calling thread. A page's message enters through send and goes to the
 * router; scripts evaluated in a view are kept as text, which received parses back into answers
 * and events. The mutex guards the queue and the ended flag but not the window and view maps, so
 * those belong to one thread at a time.
 */
#include "support/fake_os_shell.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace velmorin::test {

namespace {
// Both "index.html" and "/index.html" become the own origin followed by "/index.html". A colon
// with no slash anywhere also counts as a scheme, because npos is greater than any position, so
// "about:blank" is returned unchanged.
std::string own_url(const std::string& url) {
  // A whole address (a scheme before any slash) stays as it is.
  if (auto colon = url.find(':'); colon != std::string::npos && colon < url.find('/')) return url;
  std::string out(os::kOwnOrigin);
  if (url.empty() || url[0] != '/') out.push_back('/');
  out.append(url);
  return out;
}

// The arguments of "…settle(" or "…deliver(" up to the closing ");".
std::optional<std::string> call_args(const std::string& script, std::string_view fn) {
  auto at = script.find(fn);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + fn.size();
  // Searched from the end, because a string among the arguments may itself contain ");".
  auto end = script.rfind(");");
  if (end == std::string::npos || end < start) return std::nullopt;
  return script.substr(start, end - start);
}

// Gives nothing for a script of neither form, or one whose JSON does not parse, which lets callers
// skip unrelated scripts.
std::optional<Received> read_script(const std::string& script) {
  if (auto a = call_args(script, ".settle(")) {
    // "ID, true|false, VALUE"
    auto c1 = a->find(", ");
    // If c1 is npos the sum wraps round to 1, but the check that follows still rejects the script.
    auto c2 = a->find(", ", c1 + 2);
    if (c1 == std::string::npos || c2 == std::string::npos) return std::nullopt;
    Settled s;
    s.id = std::stoll(a->substr(0, c1));
    s.ok = a->substr(c1 + 2, c2 - c1 - 2) == "true";
    // Only the first two separators split the text, so a value may contain ", " itself: "7, true,
    // [1, 2]" gives id 7, ok true and the text "[1, 2]".
    s.text = a->substr(c2 + 2);
    auto v = json::parse(s.text, "answer");
    if (!v) return std::nullopt;
    s.value = std::move(v).take();
    return Received{s, std::nullopt};
  }
  if (auto a = call_args(script, ".deliver(")) {
    // A JSON string, ", ", then the payload: try each ", " until both halves parse.
    for (auto pos = a->find(", "); pos != std::string::npos; pos = a->find(", ", pos + 1)) {
      // An event named "a, b" shows why one split is not enough: the first separator leaves an
      // unclosed string that does not parse, and the loop moves on to the next one.
      auto e = json::parse(a->substr(0, pos), "event");
      auto p = json::parse(a->substr(pos + 2), "payload");
      if (e && p && e->is_string())
        return Received{std::nullopt,
                        Delivered{e->get<std::string>(), std::move(p).take(), a->substr(pos + 2)}};
    }
  }
  return std::nullopt;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

FakeOsWindow::FakeOsWindow(FakeOsShell& shell, os::WindowOptions o)
    : os::Window(shell), options(std::move(o)), size(options.inner_size), shell_(shell) {}


Result<void> FakeOsWindow::show_impl() {
  visible = true;
  // A panel appears without taking the focus; an ordinary window gets it just by being shown.
  if (!options.panel) focused = true;
  calls.push_back("show");
  return ok();
}
Result<void> FakeOsWindow::hide_impl() {
  visible = false;
  focused = false;
  keyboard = false;
  calls.push_back("hide");
  return ok();
}
Result<bool> FakeOsWindow::is_visible_impl() const {
  return visible;
}
Result<void> FakeOsWindow::focus_impl() {
  focused = true;
  calls.push_back("focus");
  return ok();
}
Result<void> FakeOsWindow::minimize_impl() {
  minimized = true;
  calls.push_back("minimize");
  return ok();
}
Result<void> FakeOsWindow::unminimize_impl() {
  minimized = false;
  calls.push_back("unminimize");
  return ok();
}
Result<bool> FakeOsWindow::is_minimized_impl() const {
  return minimized;
}
Result<void> FakeOsWindow::maximize_impl() {
  maximized = true;
  calls.push_back("maximize");
  return ok();
}
Result<void> FakeOsWindow::unmaximize_impl() {
  maximized = false;
  calls.push_back("unmaximize");
  return ok();
}
Result<bool> FakeOsWindow::is_maximized_impl() const {
  return maximized;
}
// A window that cannot be resized ignores the request, yet the call still succeeds.
Result<void> FakeOsWindow::toggle_maximize_impl() {
  if (!options.resizable) return ok();
  return maximized ? unmaximize() : maximize();
}
// The handler can veto the close by setting prevent through the event's pointer, in which case the
// window stays as it was.
Result<void> FakeOsWindow::request_close_impl() {
  bool prevent = false;
  os::WindowEvent e{options.label, os::WindowEventKind::CloseRequested, &prevent};
  shell_.window_event(e);
  // Recorded before the window is destroyed, since destroy_window may drop the last reference to
  // this object and no member may be touched after it.
  calls.push_back(prevent ? "close prevented" : "closed");
  if (!prevent) shell_.destroy_window(options.label);
  return ok();
}
Result<void> FakeOsWindow::destroy_impl() {
  shell_.destroy_window(options.label);
  return ok();
}
Result<void> FakeOsWindow::set_title_impl(const std::string& title) {
  options.title = title;
  return ok();
}
Result<double> FakeOsWindow::scale_factor_impl() const {
  return scale;
}
Result<os::PhysicalSize> FakeOsWindow::inner_size_impl() const {
  // A confirmed size wins over the requested one, so set_inner_size has no effect on this answer
  // while it is set. Sizes are stored in logical units and rounded here: a width of 801 at scale
  // 1.5 is 1201.5, reported as 1202.
  const auto s = confirmed_size.value_or(size);
  return os::PhysicalSize{std::llround(s.width * scale), std::llround(s.height * scale)};
}
Result<void> FakeOsWindow::set_inner_size_impl(os::LogicalSize s) {
  size = s;
  calls.push_back(fmt::format("set_inner_size {}x{}", s.width, s.height));
  return ok();
}
Result<void> FakeOsWindow::set_min_size_impl(std::optional<os::LogicalSize> s) {
  options.min_size = s;
  return ok();
}
Result<os::PhysicalPoint> FakeOsWindow::outer_position_impl() const {
  return os::PhysicalPoint{std::llround(position.x * scale), std::llround(position.y * scale)};
}
Result<void> FakeOsWindow::set_position_impl(os::LogicalPoint p) {
  position = p;
  calls.push_back(fmt::format("set_position {},{}", p.x, p.y));
  return ok();
}
Result<void> FakeOsWindow::set_always_on_top_impl(bool on) {
  always_on_top = on;
  return ok();
}
Result<void> FakeOsWindow::set_background_impl(os::Rgba c) {
  background = c;
  return ok();
}
Result<void> FakeOsWindow::start_dragging_impl() {
  ++drags;
  return ok();
}
Result<void> FakeOsWindow::take_keyboard_impl() {
  keyboard = true;
  calls.push_back("take_keyboard");
  return ok();
}
Result<void> FakeOsWindow::give_keyboard_back_impl() {
  // Giving back a keyboard that is not held succeeds and leaves no record.
  if (!keyboard) return ok();
  keyboard = false;
  calls.push_back("give_keyboard_back");
  return ok();
}
Result<bool> FakeOsWindow::has_keyboard_impl() const {
  return keyboard;
}

// ---------------------------------------------------------------------------------------------

FakeOsWebView::FakeOsWebView(FakeOsShell& shell, std::string window, os::WebViewOptions o)
    : os::WebView(shell), options(std::move(o)), shell_(shell), window_(std::move(window)) {
  committed = options.kind == os::ViewKind::Local ? own_url(options.url) : options.url;
}

Result<std::string> FakeOsWebView::url_impl() const {
  return committed;
}
Result<void> FakeOsWebView::navigate_impl(const std::string& url) {
  // The new address takes effect at once, without asking the view's navigation handler;
  // navigate_request is the way to exercise that.
  committed = options.kind == os::ViewKind::Local ? own_url(url) : url;
  // Only local views are registered with the router, in add_webview_impl, so only they report a
  // loaded page.
  if (options.kind == os::ViewKind::Local) shell_.router().page_loaded(options.label);
  return ok();
}
Result<void> FakeOsWebView::reload_impl() {
  if (options.kind == os::ViewKind::Local) shell_.router().page_loaded(options.label);
  return ok();
}
Result<void> FakeOsWebView::evaluate_impl(const std::string& script) {
  scripts.push_back(script);
  return ok();
}
Result<void> FakeOsWebView::set_bounds_impl(os::Bounds b) {
  options.bounds = b;
  return ok();
}
Result<void> FakeOsWebView::focus_impl() {
  return ok();
}
Result<void> FakeOsWebView::clear_site_data_impl(UniqueFunction<void(Result<void>)> done) {
  ++cleared;
  // The callback runs before this call returns, not later from the queue.
  if (done) done(ok());
  return ok();
}

// ---------------------------------------------------------------------------------------------

FakeOsShell::FakeOsShell(const context::PermissionTable* table) : router_(*this, table) {}

// Drops the queued tasks while the router and the maps they may refer to still exist.
FakeOsShell::~FakeOsShell() { end_loop(); }

Result<void> FakeOsShell::post(UniqueFunction<void()> task) {
  std::lock_guard lock(m_);
  if (ended_) return Error(std::string(os::kLoopEnded));
  queue_.push_back(std::move(task));
  return ok();
}

Result<void> FakeOsShell::emit(std::string_view event, std::string payload) {
  return router_.emit(event, payload);
}

Result<void> FakeOsShell::emit_to(std::string_view window, std::string_view event,
                                  std::string payload) {
  return router_.emit_to(window, event, payload);
}

// The request is recorded at once, but the handler is asked later, from the queue, on whichever
// thread drains it. Only an exit that is not prevented sets exit_code_, which is what stops run.
void FakeOsShell::request_exit(int code) {
  {
    std::lock_guard lock(m_);
    exit_requests.push_back(code);
  }
  (void)post([this, code] {
    bool prevent = false;
    os::RunEvent e{os::RunEvent::Kind::ExitRequested, code, {}, &prevent};
    if (run_handler_) run_handler_(e);
    if (!prevent) exit_code_ = code;
  });
}

// An exit does not cut a drain short: tasks still queued, and those they post, run before the loop
// looks at the exit code. The result is 0 when the queue simply ran dry.
int FakeOsShell::run() {
  // Runs until an exit is carried out or nothing is left to do.
  while (!exit_code_ && drain() > 0) {
  }
  end_loop();
  return exit_code_.value_or(0);
}

// Calls the handler directly on the calling thread, bypassing the queue. The event carries no
// prevent pointer, so a handler must not write through it.
void FakeOsShell::reopen(std::vector<std::string> args) {
  os::RunEvent e{os::RunEvent::Kind::Reopen, 0, std::move(args), nullptr};
  if (run_handler_) run_handler_(e);
}

Result<std::shared_ptr<os::Window>> FakeOsShell::create_window_impl(const os::WindowOptions& o) {
  if (fail_create) {
    // The failure is used up by one attempt, so a retry can succeed.
    fail_create = false;
    return Error("the window could not be created");
  }
  if (windows_.count(o.label))
    return Error(fmt::format("a window labelled {} already exists", o.label));
  auto w = std::make_shared<FakeOsWindow>(*this, o);
  windows_[o.label] = w;
  return std::shared_ptr<os::Window>(w);
}

std::shared_ptr<os::Window> FakeOsShell::window_impl(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<os::WebView>> FakeOsShell::add_webview_impl(std::string_view window,
                                                                  const os::WebViewOptions& o) {
  if (!windows_.count(window)) return Error(fmt::format("there is no window labelled {}", window));
  // View labels are unique across the whole shell, not just within one window, because a single
  // map holds them all.
  if (views_.count(o.label))
    return Error(fmt::format("a web view labelled {} already exists", o.label));
  auto v = std::make_shared<FakeOsWebView>(*this, std::string(window), o);
  views_[o.label] = v;
  if (o.kind == os::ViewKind::Local) router_.add_view(o.label, std::string(window));
  return std::shared_ptr<os::WebView>(v);
}

std::shared_ptr<os::WebView> FakeOsShell::webview_impl(std::string_view label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

Result<void> FakeOsShell::show_message_impl(os::MessagePanel panel,
                                            UniqueFunction<void(bool)> done) {
  // Nobody answers the panel here: its callback is stored beside it until the test calls it.
  panels.push_back(Panel{std::move(panel), std::move(done)});
  return ok();
}

Result<os::PhysicalPoint> FakeOsShell::cursor_position_impl() const {
  if (!cursor) return Error("there is no pointer");
  return *cursor;
}

Result<void> FakeOsShell::restart(const std::vector<std::string>& args) {
  restarts.push_back(args);
  return ok();
}

void FakeOsShell::run_script(const std::string& webview, const std::string& script) {
  // A script for a view that is missing or already gone is dropped silently.
  if (auto* v = fake_webview(webview); v && v->alive()) (void)v->evaluate(script);
}

Result<void> FakeOsShell::start_dragging(const std::string& window) {
  // The parameter hides the method of the same name, hence the explicit this.
  auto w = this->window(window);
  if (!w) return Error(std::string(os::kWindowGone));
  return w->start_dragging();
}

Result<void> FakeOsShell::toggle_maximize(const std::string& window) {
  auto w = this->window(window);
  if (!w) return Error(std::string(os::kWindowGone));
  return w->toggle_maximize();
}

// Tasks posted by a running task are executed in the same drain and counted in the result, so a
// task that keeps posting itself would stop this from returning.
int FakeOsShell::drain() {
  int ran = 0;
  for (;;) {
    UniqueFunction<void()> task;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, since a task may call post, which locks it.
    task();
    ++ran;
  }
}

void FakeOsShell::end_loop() {
  // Declared outside the locked block so that the tasks are destroyed after the mutex is released;
  // destroying what they captured may run code that posts again.
  std::deque<UniqueFunction<void()>> dropped;
  {
    std::lock_guard lock(m_);
    ended_ = true;
    dropped.swap(queue_);
  }
}

void FakeOsShell::send(const std::string& webview, const std::string& message) {
  auto* v = fake_webview(webview);
  if (!v) return;
  // Being a local view is not enough: one that has navigated to a whole address elsewhere no
  // longer counts as local. The added slash keeps an origin that merely begins with the same text
  // from matching.
  bool local = v->kind() == os::ViewKind::Local &&
               v->committed.rfind(std::string(os::kOwnOrigin) + "/", 0) == 0;
  router_.on_message(bridge::From{v->label(), v->window(), local}, message);
}

void FakeOsShell::call(const std::string& webview, std::int64_t id, const std::string& cmd,
                       json::Value args) {
  json::Value m = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  send(webview, json::compact(m));
  // Answers that arrive through posted tasks are in the view's scripts by the time this returns.
  drain();
}

std::vector<Received> FakeOsShell::received(const std::string& webview) const {
  std::vector<Received> out;
  if (auto* v = fake_webview(webview))
    for (const auto& s : v->scripts)
      if (auto r = read_script(s)) out.push_back(std::move(*r));
  return out;
}

std::vector<Settled> FakeOsShell::answers(const std::string& webview) const {
  std::vector<Settled> out;
  // received builds a new vector on each call, so moving out of it leaves the view's scripts
  // intact and the question can be repeated.
  for (auto& r : received(webview))
    if (r.settled) out.push_back(std::move(*r.settled));
  return out;
}

std::vector<Delivered> FakeOsShell::events(const std::string& webview) const {
  std::vector<Delivered> out;
  for (auto& r : received(webview))
    if (r.delivered) out.push_back(std::move(*r.delivered));
  return out;
}

// Only asks the handler, leaving the view's address unchanged; without a view or a handler the
// answer is Allow. The address is split by hand: "tel:123" gives the scheme "tel" and the path
// "123", with no host part assigned.
os::NavigationDecision FakeOsShell::navigate_request(const std::string& webview,
                                                     const std::string& url, bool page_answer) {
  auto* v = fake_webview(webview);
  if (!v || !v->options.navigation) return os::NavigationDecision::Allow;
  os::NavigationRequest r;
  r.url = url;
  std::string_view rest = url;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    r.scheme.assign(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    r.host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The query and fragment are cut off here, though r.url still has them.
  r.path.assign(rest.substr(0, rest.find_first_of("?#")));
  if (r.path.empty()) r.path = "/";
  r.page_answer = page_answer;
  return v->options.navigation(r);
}

// An unknown label returns early, so destroying a window twice sends one Destroyed event.
void FakeOsShell::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Holds the window until the end, because label may refer to its own options.label, which is
  // still read after the map entry is erased.
  auto keep = it->second;
  for (auto v = views_.begin(); v != views_.end();) {
    if (v->second->window() == label) {
      v->second->gone();
      // Must come before the erase, which invalidates the iterator that supplies the label.
      router_.remove_view(v->first);
      v = views_.erase(v);
    } else {
      ++v;
    }
  }
  keep->gone();
  windows_.erase(it);
  router_.remove_window(label);
  // Sent last, so a handler that looks up the label finds nothing and may create a new window
  // under it.
  os::WindowEvent e{label, os::WindowEventKind::Destroyed, nullptr};
  window_event(e);
}

// The pointer is borrowed: it does not keep the window alive once destroy_window has removed it.
FakeOsWindow* FakeOsShell::fake_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

FakeOsWebView* FakeOsShell::fake_webview(std::string_view label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

}  // namespace velmorin::test
