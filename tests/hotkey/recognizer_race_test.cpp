#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "hotkey/recognizer.hpp"

namespace velmorin::hotkey {
namespace {

using namespace std::chrono_literals;

// Real hold-timer threads with a threshold of the same order as the press lengths, so that
// releases race the timers: every HoldEnd must still reach the sink after its HoldStart.
TEST(RecognizerRace, HoldEndNeverOvertakesItsHoldStart) {
  log::set_stdout(false);
  std::mutex active;  // stands in for the engine's `active` slot, read by the busy test
  std::mutex m;
  std::vector<Gesture> seen;
  RecognizerOptions o;
  o.hold_threshold = 300us;
  auto rec = Recognizer::create(
      0,
      [&] {
        std::lock_guard lock(active);
        return false;
      },
      [&](Gesture g) {
        std::lock_guard lock(m);
        seen.push_back(g);
      },
      o);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> held_us(0, 600);
  for (int i = 0; i < 1500; ++i) {
    rec->edge(true);
    std::this_thread::sleep_for(std::chrono::microseconds(held_us(rng)));
    rec->edge(false);
    std::this_thread::sleep_for(50us);
  }
  // Every hold timer holds the recogniser until it has run.
  std::weak_ptr<Recognizer> weak = rec;
  rec.reset();
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(weak.expired());
  log::set_stdout(true);

  std::lock_guard lock(m);
  int holds = 0;
  bool holding = false;
  for (auto g : seen) {
    if (g == Gesture::HoldStart) {
      ASSERT_FALSE(holding);
      holding = true;
      ++holds;
    } else if (g == Gesture::HoldEnd) {
      ASSERT_TRUE(holding) << "HoldEnd before its HoldStart";
      holding = false;
    } else {
      ASSERT_FALSE(holding);
    }
  }
  EXPECT_FALSE(holding);
  EXPECT_GT(holds, 0);
}

}  // namespace
}  // namespace velmorin::hotkey
