// The clock the program reads, injectable so that tests can move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmorin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Wall-clock Unix time in whole seconds.
  virtual std::uint64_t unix_seconds() const = 0;

  static const Clock& system();
};

// Starts at the real time and moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point steady() const override;
  std::uint64_t unix_seconds() const override;
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  void set_unix_seconds(std::uint64_t s);

 private:
  std::chrono::steady_clock::time_point base_;
  std::atomic<std::int64_t> offset_{0};
  std::atomic<std::uint64_t> unix_base_;
};

}  // namespace velmorin
