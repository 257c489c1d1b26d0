#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/binding/binding.hpp"

namespace velmorin::platform::binding {
namespace {

constexpr std::uint32_t kF5 = 96, kF6 = 97, kShift = 56;

TEST(BindingRace, ReArmingDuringHoldsKeepsEveryReleaseARelease) {
  arm(kF5, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) arm(kF5, 0);
  });
  int lost = 0;
  for (int i = 0; i < 20000; ++i) {
    if (classify(KeyEvent::make(kF5, 0, 0, true), kEscape) != KeyVerdict::Press) ++lost;
    if (classify(KeyEvent::make(kF5, 0, 0, false), kEscape) != KeyVerdict::Release) ++lost;
  }
  stop = true;
  writer.join();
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
