#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/binding/binding.hpp"

namespace velmorin::platform::binding {
namespace {

constexpr std::uint32_t kF5 = 96, kF6 = 97, kShift = 56;

// Every hold reported pressed is reported released, whatever the writers store meanwhile: the
// same binding again (bootstrap adoption at a start, say) or another key and back.
TEST(BindingRace, ReArmingDuringHoldsKeepsEveryReleaseARelease) {
  arm(kF5, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t n = 0; !stop; ++n) arm(n % 2 == 1 ? kF6 : kF5, 0);
  });
  int lost = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool pressed =
        classify(KeyEvent::make(kF5, 0, 0, true), kEscape) == KeyVerdict::Press;
    std::this_thread::yield();  // the key is held a moment
    const bool released =
        classify(KeyEvent::make(kF5, 0, 0, false), kEscape) == KeyVerdict::Release;
    if (pressed && !released) ++lost;
  }
  stop = true;
  writer.join();
  HELD = kNoKey;
  EXPECT_EQ(lost, 0);
}

TEST(BindingRace, RecordingsStartAndEndWhileTheTapClassifies) {
  arm(kF5, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0};
  std::thread commands([&] {
    for (int i = 0; i < 5000; ++i) {
      begin_capture([&](std::uint32_t, std::uint8_t) { ++captured; });
      cancel_capture();
    }
    stop = true;
  });
  std::thread writer([&] {
    while (!stop) arm(kF5 + (TARGET.load() == kF5 ? 1 : 0), 0);
  });
  while (!stop) {
    classify(KeyEvent::make(kShift, 1, 1, true), kEscape);
    classify(KeyEvent::make(kF6, 1, 0, true), kEscape);
    classify(KeyEvent::make(kF6, 0, 0, false), kEscape);
    classify(KeyEvent::make(kShift, 0, 1, false), kEscape);
  }
  commands.join();
  writer.join();
  cancel_capture();
  PENDING_UP.set({});
  // Only that nothing raced: the outcome depends on the interleaving.
  SUCCEED() << captured.load() << " chords recorded";
}

}  // namespace
}  // namespace velmorin::platform::binding
