// How long the built program takes from the hotkey's release to the text in another
// application's entry, over 30 hold dictations: F5 held with XTest on the private X server,
// speech into the pipe microphone, the local recogniser answering each dictation's first audio
// frame with its final text (nothing is outstanding at the release), the real clipboard, focus
// hop and keystroke, and a GTK test window in front under openbox. Needs the peers:
//   source scripts/peers.sh; peers_start; build/release/bench_program_latency; peers_stop
//
// The time of each iteration is release → the test window reporting the new text. The steps are
// told by when the program's log lines reach the test (its output is a pipe, written line by
// line). Counters, in ms:
//   "median", "p95"        that latency over the 30 dictations
//   "finish_median"        release → "finish: delivering": the key tap, the gesture recogniser
//                          and the main thread
//   "clipboard_median"     → the paste's first line: the flush, the stream's end, the final
//                          text's hand-over and the clipboard read and write
//   "keystroke_median"     → "keystroke sent": the focus hop, the fixed settle, the front
//                          application's check, the accessibility probe and the keystroke
//   "typed_median"         → the text in the entry: the X server, the test window's paste
//                          request and the clipboard's answer
// and "settle_share": the fixed 120 ms settle in per cent of the summed latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "paste/paste.hpp"
#include "support/program_road.hpp"
#include "timing.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
using Clock = std::chrono::steady_clock;

constexpr int kDictations = 30;

using bench::ms;
using bench::percentile;

struct Times {
  double total, finish, clipboard, keystroke, typed;
};

// The road with one test window in front, and its dictations.
class Road final : public ProgramRoadBench {
 public:
  std::optional<std::string> open() {
    try {
      start_program();
      window_ = &open_window("notes");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    auto spoken = speech("blood pressure is normal");
    if (!spoken) return spoken.error().chain();
    spoken_ = spoken.take();
    return std::nullopt;
  }

  // The n-th hold dictation (from 1); nothing, and `why`, when a step did not happen.
  std::optional<Times> dictate(int n, std::string& why) {
    auto broke = [&why](const char* step) {
      why = step;
      return std::nullopt;
    };
    const std::string text = fmt::format("Dictation number {}.", n);
    words.hear(text);
    press();
    if (!listening(static_cast<std::size_t>(n))) return broke("the dictation did not start");
    if (!speak(spoken_)) return broke("the microphone was not fed");
    const auto mark = program->size();
    const auto released = Clock::now();
    release();
    typed_ += text;
    auto in_entry = window_->wait_entry(typed_);
    if (!in_entry) return broke("the text never reached the entry");
    auto finishing = program->wait_for("finish: delivering", mark, 5s);
    auto pasting = program->wait_for("chars on the clipboard (previous contents", mark, 5s);
    auto sent = program->wait_for("paste: keystroke sent", mark, 5s);
    if (!finishing || !pasting || !sent) return broke("a step of the finish was not logged");
    auto at = [&](std::size_t i) { return program->lines(i).front().at; };
    // The restore comes 1.2 s after the paste; the next paste then finds the user's text again.
    if (!program->wait_for("paste: previous clipboard contents restored", *sent, 10s))
      return broke("the clipboard was not restored");
    if (!stream_ended(static_cast<std::size_t>(n))) return broke("the recogniser stream did not end");
    return Times{ms(*in_entry - released), ms(at(*finishing) - released),
                 ms(at(*pasting) - at(*finishing)), ms(at(*sent) - at(*pasting)),
                 ms(*in_entry - at(*sent))};
  }

 private:
  TestWindow* window_ = nullptr;
  StereoAudio spoken_;
  std::string typed_;
};

void BM_ReleaseToTextInTheFrontWindow(benchmark::State& state) {
  Road road;
  if (auto why = road.prepare()) {
    state.SkipWithError(why->c_str());
    return;
  }
  if (auto why = road.open()) {
    state.SkipWithError(why->c_str());
    road.end();
    return;
  }
  std::vector<Times> all;
  std::string why;
  for (auto _ : state) {
    auto t = road.dictate(static_cast<int>(all.size()) + 1, why);
    if (!t) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(t->total / 1000.0);
    all.push_back(*t);
  }
  road.end();
  if (all.empty()) return;

  auto column = [&](double Times::*field) {
    std::vector<double> v;
    for (const auto& t : all) v.push_back(t.*field);
    return v;
  };
  const auto total = column(&Times::total);
  double sum = 0;
  for (double t : total) sum += t;
  const double settle = std::chrono::duration<double, std::milli>(paste::kSettle).count();
  state.counters["median"] = percentile(total, 50);
  state.counters["p95"] = percentile(total, 95);
  state.counters["finish_median"] = percentile(column(&Times::finish), 50);
  state.counters["clipboard_median"] = percentile(column(&Times::clipboard), 50);
  state.counters["keystroke_median"] = percentile(column(&Times::keystroke), 50);
  state.counters["typed_median"] = percentile(column(&Times::typed), 50);
  state.counters["settle_share"] = 100.0 * settle * static_cast<double>(all.size()) / sum;
}
BENCHMARK(BM_ReleaseToTextInTheFrontWindow)
    ->UseManualTime()
    ->Iterations(kDictations)
    ->Unit(benchmark::kMillisecond);

}  // namespace
