// How often the paste's focus probe gets no answer within its limit (250 ms), and how long an
// answer takes: the probe's own connection to the private session's accessibility bus, asking a
// GTK test window (its bridge on) under openbox what has the keyboard. Needs the peers:
//   source scripts/peers.sh; peers_start; build/release/bench_focus_probe; peers_stop
//
// BM_AskTheWindowInFront asks one window 1000 times, as the pastes into the window the user works
// in do; BM_FirstQuestionToAFreshWindow asks each of 40 new windows once, as the first paste into
// an application does (it also finds the application in the registry). Counters:
//   "no_answer"  the questions that got no answer within the limit
//   "unanswered" those that failed otherwise (the window not on the bus)
//   "per_200"    both per 200 questions
//   "median", "p99"  the time of one question, in ms
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "os/focus_probe.hpp"
#include "platform/x11/focus.hpp"
#include "support/program_road.hpp"
#include "timing.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
using Clock = std::chrono::steady_clock;

struct Asked {
  std::vector<double> ms;
  int no_answer = 0;   // within the limit
  int unanswered = 0;  // any other failure (not on the bus, …): the paste's field is unknown too
  std::string last_failure;
};

void ask(os::FocusProbe& probe, std::int64_t pid, Asked& out) {
  const auto t0 = Clock::now();
  auto got = probe.probe(pid, platform::x11::kProbeLimit);
  out.ms.push_back(bench::ms(Clock::now() - t0));
  if (auto* failed = std::get_if<os::ProbeFailed>(&got)) {
    ++(failed->why.find("no answer within") != std::string::npos ? out.no_answer : out.unanswered);
    out.last_failure = failed->why;
  }
}

void report(benchmark::State& state, const Asked& asked) {
  if (asked.ms.empty()) return;
  state.counters["no_answer"] = asked.no_answer;
  state.counters["unanswered"] = asked.unanswered;
  state.counters["per_200"] =
      200.0 * (asked.no_answer + asked.unanswered) / static_cast<double>(asked.ms.size());
  state.counters["median"] = bench::percentile(asked.ms, 50);
  state.counters["p99"] = bench::percentile(asked.ms, 99);
  if (!asked.last_failure.empty()) state.SetLabel("last failure: " + asked.last_failure);
}

// The window manager and the test windows, on the peers.
class Desk {
 public:
  std::optional<std::string> open() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      return std::string("needs the test command's peers");
    auto wm = WindowManager::start();
    if (!wm) return wm.error().chain();
    wm_ = wm.take();
    return std::nullopt;
  }
  TestWindow& window(const std::string& title) {
    windows_.push_back(TestWindow::open(title));
    return *windows_.back();
  }
  void close_windows() { windows_.clear(); }

 private:
  std::unique_ptr<WindowManager> wm_;
  std::vector<std::unique_ptr<TestWindow>> windows_;
};

// The first question to a window can come while the bus's launcher still starts: that one is
// not counted.
bool warm_up(os::FocusProbe& probe, std::int64_t pid) {
  return eventually([&] {
    return !std::holds_alternative<os::ProbeFailed>(probe.probe(pid, std::chrono::seconds(1)));
  }, std::chrono::seconds(20));
}

void BM_AskTheWindowInFront(benchmark::State& state) {
  Desk desk;
  if (auto why = desk.open()) return state.SkipWithError(why->c_str());
  auto probe = os::create_focus_probe();
  auto& notes = desk.window("notes");
  if (!warm_up(*probe, notes.pid())) return state.SkipWithError("the window never answered");
  Asked asked;
  for (auto _ : state) {
    ask(*probe, notes.pid(), asked);
    state.SetIterationTime(asked.ms.back() / 1000.0);
  }
  report(state, asked);
}
BENCHMARK(BM_AskTheWindowInFront)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_FirstQuestionToAFreshWindow(benchmark::State& state) {
  Desk desk;
  if (auto why = desk.open()) return state.SkipWithError(why->c_str());
  auto probe = os::create_focus_probe();
  if (!warm_up(*probe, desk.window("warm").pid())) return state.SkipWithError("no window answered");
  Asked asked;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desk.close_windows();
    auto& w = desk.window("fresh " + std::to_string(++n));
    state.ResumeTiming();
    ask(*probe, w.pid(), asked);
    state.SetIterationTime(asked.ms.back() / 1000.0);
  }
  report(state, asked);
}
BENCHMARK(BM_FirstQuestionToAFreshWindow)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
