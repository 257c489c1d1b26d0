/*
 * Stands in for the engine's ports by writing calls down instead of acting on them. A call goes
 * into the journal shared by the fakes, then into the fake's own list or counter, and the answer
 * is success or a failure the test has set beforehand. Posted tasks do run, one at a time, on a
 * thread that the main-thread fake owns. The fakes are built around one journal and handed to the
 * engine as a single application handle.
 */
#include "support/fake_ports.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace velmorin::test {

void FakePages::set_before_emit(Hook hook) {
  std::lock_guard lock(hook_m_);
  before_ = std::move(hook);
}

// A failing emit leaves no trace: neither the hook, the journal nor the list sees it.
Result<void> FakePages::emit(std::string_view event, std::string payload) {
  if (fail) return Error("the page is gone");
  // The hook is copied out and run unlocked, so one that blocks holds up its own emitter but not
  // other emitters or set_before_emit.
  Hook hook;
  {
    std::lock_guard lock(hook_m_);
    hook = before_;
  }
  if (hook) hook(event, payload);
  journal_->push(fmt::format("emit {} {}", event, payload));
  emitted.push({std::string(event), std::move(payload)});
  return ok();
}

std::vector<std::string> FakePages::payloads(std::string_view event) const {
  std::vector<std::string> out;
  for (auto& e : emitted.list())
    if (e.event == event) out.push_back(e.payload);
  return out;
}

FakeMainThread::FakeMainThread(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {
  // The thread keeps its own share of the flag, since it must still read it after a task has
  // destroyed this object.
  thread_ = std::thread([this, gone = gone_] {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // Stopping is noticed once the queue is empty, so tasks already queued still run before the
      // destructor's join returns.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = true;
      lock.unlock();
      task();
      // Drops the task's captures while unlocked and before the flag is read, as they may hold the
      // last owner of this object.
      task = {};
      if (gone->load()) return;  // this object went with the task
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  });
}

FakeMainThread::~FakeMainThread() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // The last owner went with a task of this thread: let the loop end by itself.
    gone_->store(true);
    thread_.detach();
    return;
  }
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<void> FakeMainThread::post(UniqueFunction<void()> task) {
  if (refuse) return Error("the event loop has ended");
  ++posted;
  {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return ok();
}

// Tasks posted by running tasks are waited for too. Called from a task it would never return,
// since running_ stays true until that task ends.
void FakeMainThread::settle() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return tasks_.empty() && !running_; });
}

void FakeWindows::show_main(std::optional<std::string> route) {
  journal_->push("show_main " + route.value_or("(none)"));
  routes.push(std::move(route));
}

void FakeWindows::apply_theme() {
  journal_->push("apply_theme");
  ++themes_applied;
}

Result<void> FakeBar::show() {
  journal_->push("bar show");
  ++shows;
  if (fail_show) return Error("the bar window is gone");
  return ok();
}

void FakeBar::hide() {
  journal_->push("bar hide");
  ++hides;
}

void FakePaste::set_paste_error(std::optional<std::string> message) {
  std::lock_guard lock(m_);
  paste_error_ = std::move(message);
}

void FakePaste::set_copy_error(std::optional<std::string> message) {
  std::lock_guard lock(m_);
  copy_error_ = std::move(message);
}

Result<platform::Field> FakePaste::paste_into(const std::string& text, std::int64_t target) {
  // The attempt is recorded before the error is looked at, so failed pastes are listed as well;
  // the error stays until it is replaced or reset.
  journal_->push(fmt::format("paste {} into {}", text, target));
  pastes.push({text, target});
  std::lock_guard lock(m_);
  if (paste_error_) return Error(*paste_error_);
  return field.load();
}

Result<void> FakePaste::copy_only(const std::string& text) {
  journal_->push("copy " + text);
  copies.push(text);
  std::lock_guard lock(m_);
  if (copy_error_) return Error(*copy_error_);
  return ok();
}

std::string FakeFrontApp::describe_focus(std::int64_t p) { return fmt::format("app {}", p); }

FakePorts::FakePorts()
    : journal(std::make_shared<Journal>()),
      pages(std::make_shared<FakePages>(journal)),
      main(std::make_shared<FakeMainThread>(journal)),
      windows(std::make_shared<FakeWindows>(journal)),
      bar(std::make_shared<FakeBar>(journal)),
      paste(std::make_shared<FakePaste>(journal)),
      front(std::make_shared<FakeFrontApp>(journal)) {}

dictation::AppHandle FakePorts::app(std::shared_ptr<dictation::AppState> state,
                                    rt::Runtime* runtime) const {
  auto a = std::make_shared<dictation::App>();
  a->state = std::move(state);
  a->pages = pages;
  a->main = main;
  a->windows = windows;
  a->bar = bar;
  a->paste = paste;
  a->front = front;
  a->runtime = runtime;
  return a;
}

}  // namespace velmorin::test
