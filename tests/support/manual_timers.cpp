/*
 * Holds waits in a list and fires them from `advance`, without real threads or sleeping. A body
 * passed to `spawn` runs inline and can register its wait through `wait_then`. Both returned
 * functions capture `this`, so the object must outlive them.
 */
#include "support/manual_timers.hpp"

#include <algorithm>

namespace velmorin::test {

std::function<void(ManualTimers::Duration, UniqueFunction<void()>)> ManualTimers::wait_then() {
  return [this](Duration d, UniqueFunction<void()> fire) {
    std::lock_guard lock(m_);
    timers_.push_back({clock_.steady() + d, std::move(fire)});
  };
}

std::function<Result<void>(std::string, UniqueFunction<void()>)> ManualTimers::spawn() {
  return [this](std::string name, UniqueFunction<void()> body) -> Result<void> {
    {
      std::lock_guard lock(m_);
      spawned_.push_back(name);
    }
    if (fail_spawns) return Error("could not start thread '" + name + "': Resource temporarily unavailable");
    body();
    return ok();
  };
}

void ManualTimers::advance(Duration d) {
  clock_.advance(d);
  for (;;) {
    UniqueFunction<void()> fire;
    {
      std::lock_guard lock(m_);
      auto now = clock_.steady();
      auto it = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
      if (it == timers_.end() || it->due > now) return;
      // Taken out here and run after the lock is released, so a task may itself register a timer.
      // The clock has already moved: after an advance from 0 to 100 ms, a 50 ms wait set by a task
      // is due at 150 and stays pending.
      fire = std::move(it->fire);
      timers_.erase(it);
    }
    fire();
  }
}

std::size_t ManualTimers::pending() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

std::vector<std::string> ManualTimers::spawned() const {
  std::lock_guard lock(m_);
  return spawned_;
}

}  // namespace velmorin::test
