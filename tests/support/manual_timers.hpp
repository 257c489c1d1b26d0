// Timers driven by hand over a ManualClock: a timer thread "started" through `spawn` runs at
// once on the caller's thread and only registers its wait; `advance` moves the clock and fires
// every timer that has come due, in deadline order, on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin::test {

class ManualTimers {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ManualClock& clock() { return clock_; }

  // For a recogniser's or the engine's `wait_then`.
  std::function<void(Duration, UniqueFunction<void()>)> wait_then();
  // For `spawn`: runs the body inline, or fails while `fail_spawns` is set.
  std::function<Result<void>(std::string, UniqueFunction<void()>)> spawn();

  void advance(Duration d);
  std::size_t pending() const;
  // The names of the threads asked for, in order.
  std::vector<std::string> spawned() const;

  bool fail_spawns = false;

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    UniqueFunction<void()> fire;
  };
  ManualClock clock_;
  mutable std::mutex m_;
  std::vector<Timer> timers_;
  std::vector<std::string> spawned_;
};

}  // namespace velmorin::test
