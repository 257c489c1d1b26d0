/*
 * Carries key requests from a test's thread to the thread inside `run`, which calls the handler
 * and hands back its answer. `submit` queues a pointer to its own request and sleeps; `run` takes
 * requests in order, fills in `done` and wakes the sleeper. One mutex guards the queue and the
 * flags, and one condition variable serves every wait. `run` must have begun before a key is
 * pressed, so tests call `wait_running` first.
 */
#include "support/synthetic_key_tap.hpp"

#include <chrono>
#include <stdexcept>

namespace velmorin::test {

namespace {
// How long a test waits for the tap's thread before it fails.
constexpr auto kTestWait = std::chrono::seconds(10);
}  // namespace

SyntheticKeyTap::Outcome SyntheticKeyTap::press(std::uint32_t code) {
  return submit({Request::Key, code, true, {}});
}
SyntheticKeyTap::Outcome SyntheticKeyTap::release(std::uint32_t code) {
  return submit({Request::Key, code, false, {}});
}
SyntheticKeyTap::Outcome SyntheticKeyTap::disable() { return submit({Request::Disable, 0, false, {}}); }
os::Swallow SyntheticKeyTap::swallowing() { return submit({Request::Ask, 0, false, {}}).swallow; }

SyntheticKeyTap::Outcome SyntheticKeyTap::submit(Request r) {
  std::unique_lock lock(m_);
  if (!running_ || stopped_) throw std::runtime_error("the synthetic key tap is not running");
  queue_.push_back(&r);
  // The runner and other callers wait on the same condition variable, so all are woken and each
  // rechecks its own condition.
  cv_.notify_all();
  // An answer already written is returned even if the tap has stopped since; a stop or a time-out
  // without one throws.
  if (!cv_.wait_for(lock, kTestWait, [&] { return r.done.has_value() || stopped_; }) ||
      !r.done) {
    std::erase(queue_, &r);
    throw std::runtime_error("the synthetic key tap did not answer");
  }
  return *r.done;
}

bool SyntheticKeyTap::wait_running() {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kTestWait, [&] { return running_; });
}

int SyntheticKeyTap::enables() const {
  std::lock_guard lock(m_);
  return enables_;
}

Result<void> SyntheticKeyTap::attach() {
  if (fail_attach) return Error("no run-loop source");
  return ok();
}

void SyntheticKeyTap::enable() {
  std::lock_guard lock(m_);
  ++enables_;
}

void SyntheticKeyTap::stop() {
  std::lock_guard lock(m_);
  // Nothing sets this back, so a stopped tap cannot be used again.
  stopped_ = true;
  cv_.notify_all();
}

void SyntheticKeyTap::run(os::TapHandler& handler) {
  std::unique_lock lock(m_);
  running_ = true;
  cv_.notify_all();
  while (!stopped_) {
    if (queue_.empty()) {
      // With no request queued, the handler is still asked at this interval what it wants
      // swallowed, so its time-based changes get a chance to happen.
      cv_.wait_for(lock, os::kSwallowRecheck);
      if (queue_.empty()) {
        lock.unlock();
        (void)handler.swallow();
        lock.lock();
      }
      continue;
    }
    Request* r = queue_.front();
    queue_.pop_front();
    Outcome out;
    // A repeated press yields no event, so `on_event` is skipped below, but `swallow` is still
    // asked; an `Ask` request takes that same path.
    if (r->kind == Request::Key) out.event = keys_.transition(r->code, r->down);
    if (r->kind == Request::Disable) out.event = os::KeyEvent{os::KeyEventType::TapDisabledByTimeout, 0, 0};
    lock.unlock();
    // The handler runs without the lock: it may call `enable`.
    if (out.event) out.verdict = handler.on_event(*out.event);
    out.swallow = handler.swallow();
    lock.lock();
    // Written under the lock again, because the waiting `submit` reads `done` under it.
    r->done = std::move(out);
    cv_.notify_all();
  }
  running_ = false;
}

os::KeyTapFactory tap_factory(std::shared_ptr<SyntheticKeyTap> tap) {
  return [tap]() -> Result<std::shared_ptr<os::KeyTap>> { return std::shared_ptr<os::KeyTap>(tap); };
}

os::KeyTapFactory failing_tap_factory() {
  return []() -> Result<std::shared_ptr<os::KeyTap>> {
    return Error("no X display could be opened");
  };
}

}  // namespace velmorin::test
