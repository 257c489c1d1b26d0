// How long the built program takes from the hotkey going down to the bar's pill on the screen,
// for the first dictation after start-up and for the ones after it: F5 held with XTest on the
// private X server under openbox, a GTK test window in front, the screen read back from the X
// server. The hold threshold is 350 ms; the target is 450 ms for every dictation, the first
// one included (the threshold and about one frame). Needs the peers:
//   source scripts/peers.sh; peers_start; build/release/bench_bar_latency; peers_stop
//
// The time of each iteration is key-down → the pill's pixels on the screen; each dictation is a
// hold released at once (nothing recorded: the bar goes away without a paste). Counters, in ms:
//   "first"                           the first dictation of the program's run
//   "later_median", "later_max"       the dictations after it
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_road.hpp"
#include "support/x_windows.hpp"
#include "timing.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
using Clock = std::chrono::steady_clock;

constexpr int kLater = 10;
constexpr auto kSettled = std::chrono::seconds(5);
const std::string kBar = "Velmorin Dictation";
// A band across the middle of the pill, on Xvfb's 1280 × 800 screen: the bar is centred with its
// bottom edge 96 above the screen's, the pill 56 high at the bottom of its 132.
const XBox kPillBand{225 + 100, 800 - 96 - 132 + 86, 630, 8};
// Text, wave and border lift that many pixels of the band off the black of an empty window.
constexpr int kDrawn = 40;

bool pill_painted() {
  int lit = 0;
  for (auto p : x_screen_pixels(kPillBand))
    lit += std::max({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) >= 60;
  return lit >= kDrawn;
}

bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class BarRoad final : public ProgramRoadBench {
 public:
  std::optional<std::string> open() {
    try {
      start_program();
      open_window("notes");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // One hold, released once the pill is on the screen; key-down → painted.
  std::optional<double> dictate(std::string& why) {
    if (pill_painted()) {
      why = "the pill was on the screen before the key went down";
      return std::nullopt;
    }
    press();
    const auto down = Clock::now();
    const bool painted = wait(pill_painted, std::chrono::seconds(10));
    const auto at = Clock::now();
    release();
    if (!painted) {
      why = "the pill was never painted";
      return std::nullopt;
    }
    if (!wait([] { return !x_window_viewable(kBar) && !pill_painted(); }, std::chrono::seconds(20))) {
      why = "the bar did not go away";
      return std::nullopt;
    }
    return bench::ms(at - down);
  }
};

void BM_KeyDownToPillPainted(benchmark::State& state) {
  BarRoad road;
  if (auto why = road.prepare()) {
    state.SkipWithError(why->c_str());
    return;
  }
  if (auto why = road.open()) {
    state.SkipWithError(why->c_str());
    road.end();
    return;
  }
  // A user's first dictation comes a while after the program started, not in its first second.
  std::this_thread::sleep_for(kSettled);
  std::vector<double> all;
  std::string why;
  for (auto _ : state) {
    auto t = road.dictate(why);
    if (!t) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*t / 1000.0);
    all.push_back(*t);
  }
  road.end();
  if (all.size() < 2) return;
  const std::vector<double> later(all.begin() + 1, all.end());
  state.counters["first"] = all.front();
  state.counters["later_median"] = bench::percentile(later, 50);
  state.counters["later_max"] = *std::max_element(later.begin(), later.end());
}
BENCHMARK(BM_KeyDownToPillPainted)
    ->UseManualTime()
    ->Iterations(1 + kLater)
    ->Unit(benchmark::kMillisecond);

}  // namespace
