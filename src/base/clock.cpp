/*
 * Gives real time and hand-moved time behind one interface. The manual clock adds a single
 * nanosecond offset to both a steady and a Unix base, so one advance moves the two readings
 * together.
 */
#include "base/clock.hpp"

namespace velmorin {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::now();
  }
  std::uint64_t unix_seconds() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A system time before 1970 reads as 0; the cast would turn it into a huge number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : base_(std::chrono::steady_clock::now()), unix_base_(Clock::system().unix_seconds()) {}

std::chrono::steady_clock::time_point ManualClock::steady() const {
  return base_ + std::chrono::nanoseconds(offset_.load());
}

std::uint64_t ManualClock::unix_seconds() const {
  // Part seconds are cut off: an offset of 1,999,999,999 ns adds 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::nanoseconds(offset_.load()));
  return unix_base_.load() + static_cast<std::uint64_t>(secs.count() < 0 ? 0 : secs.count());
}

void ManualClock::set_unix_seconds(std::uint64_t s) {
  unix_base_ = s;
  // Cleared so that earlier advances are not added on top of `s`.
  offset_ = 0;
}

}  // namespace velmorin
