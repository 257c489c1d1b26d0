// How long the dictation road takes from the hotkey's release to the paste, over 50 hold
// dictations on the real parts: the hotkey over the key tap layer, the microphone on the
// private audio server, the recogniser and the service on loopback. The recogniser answers
// with its final text at a dictation's first audio frame, so nothing is outstanding at the
// release: what the release waits for is the engine itself (and the recogniser's answer to
// the Close frame). Needs the peers:
//   source scripts/peers.sh; peers_start; build/dev/bench_road_latency; peers_stop
//
// The time of each iteration is release → `Paste::paste_into` called. Counters, in ms:
//   "median", "p95"      that latency over the 50 dictations
//   "gesture_median"     release → the "processing" status: the key tap, the gesture
//                        recogniser, the main thread and `dictation::finish`
//   "flush_median"       "processing" → the Stop cue: the finishing task's flush handshake with
//                        the capture callback (the cue is played the moment it ends);
//                        "flush_max" the longest (its limit is 250 ms)
//   "stream_end_median"  Stop cue → the paste: the stream's drain and close at the end of its
//                        session, the final text's hand-over and the paste on the blocking pool
//   "close_median"       Stop cue → the recogniser holding the client's Close frame (part of
//                        the stream's end)
// and, in per cent of the summed latency of all dictations:
//   "flush_share", "stream_end_share"  the engine's own waits
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "dictation/app.hpp"
#include "support/road_rig.hpp"
#include "timing.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
using Clock = std::chrono::steady_clock;

constexpr int kDictations = 50;
constexpr double kSpoken = 0.8;  // seconds of tone per dictation
constexpr const char* kFinal = "Blood pressure normal.";

// An interim and the final text at each connection's first audio frame (`answer_with` answers
// the first connection only).
RecogniserScript answer_each_connection() {
  return [](RecogniserPeer& peer, const RecogniserFrame& frame) {
    if (frame.kind != RecogniserFrame::Kind::Binary || frame.is_keep_alive()) return;
    const auto& frames = peer.received().frames;
    auto audio = std::count_if(frames.begin(), frames.end(), [](const RecogniserFrame& f) {
      return f.kind == RecogniserFrame::Kind::Binary && !f.is_keep_alive();
    });
    if (audio != 1) return;
    peer.send_text(result_json("blood pressure", false));
    peer.send_text(result_json(kFinal, true));
  };
}

using bench::ms;
using bench::percentile;

struct Times {
  double total, gesture, flush, stream_end, close;
};

// When the first of these journal entries that starts with `prefix` was made.
std::optional<Clock::time_point> first(const std::vector<Calls<std::string>::Timed>& journal,
                                       std::string_view prefix) {
  for (const auto& e : journal)
    if (e.value.rfind(prefix, 0) == 0) return e.at;
  return std::nullopt;
}

// The interim events that carry the final text.
std::size_t finals_seen(const std::vector<Emitted>& emitted) {
  const std::string line = std::string("\"text\":\"") + kFinal + "\"";
  std::size_t n = 0;
  for (const auto& e : emitted)
    n += e.event == dictation::kInterimEvent && e.payload.find(line) != std::string::npos;
  return n;
}

// One hold dictation; nothing, and `why`, when a step of the road did not happen.
std::optional<Times> dictate(RoadRig& rig, int n, std::string& why) {
  auto broke = [&why](const char* step) {
    why = step;
    return std::nullopt;
  };
  rig.hold();
  if (!rig.saw_status("listening", n)) return broke("no \"listening\"");
  rig.mic->play(tone(kSpoken, 440.0, 0.4));
  if (!rig.mic->wait_written(0.1)) return broke("the microphone was not fed");
  // The final text is in before the key goes up.
  if (!rig.shell.pages->emitted.wait_until(
          [n](const std::vector<Emitted>& e) { return finals_seen(e) >= static_cast<std::size_t>(n); },
          10s))
    return broke("the recogniser's final text never came");

  const auto mark = rig.shell.journal->size();
  const auto released = Clock::now();
  rig.release();
  if (!rig.wait_pasted(n)) return broke("nothing was pasted");
  if (!rig.saw_status("idle", n) || !rig.idle()) return broke("the dictation did not end");
  if (!rig.recogniser->wait_until(
          [n](const std::vector<RecogniserConnection>& c) {
            return c.size() >= static_cast<std::size_t>(n) && c[n - 1].ended;
          }))
    return broke("the recogniser connection did not end");

  const auto journal = rig.shell.journal->timed(mark);
  auto processing = first(journal, "emit dictation://state {\"status\":\"processing\"");
  auto stop = first(journal, "cue Stop");
  auto pasted = first(journal, "paste ");
  const auto* close = rig.recogniser->connections()[n - 1].close();
  if (!processing || !stop || !pasted || !close)
    return broke("a step of the finish was not seen");
  return Times{ms(*pasted - released), ms(*processing - released), ms(*stop - *processing),
               ms(*pasted - *stop), ms(close->at - *stop)};
}

void BM_ReleaseToPaste(benchmark::State& state) {
  log::set_stdout(false);
  RoadOptions o;
  o.script = answer_each_connection();
  RoadRig rig(o);

  std::vector<Times> all;
  std::string why;
  for (auto _ : state) {
    auto t = dictate(rig, static_cast<int>(all.size()) + 1, why);
    if (!t) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(t->total / 1000.0);
    all.push_back(*t);
  }
  log::set_stdout(true);
  if (all.empty()) return;

  auto column = [&](double Times::*field) {
    std::vector<double> v;
    for (const auto& t : all) v.push_back(t.*field);
    return v;
  };
  auto sum = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
  };
  const auto total = column(&Times::total);
  state.counters["median"] = percentile(total, 50);
  state.counters["p95"] = percentile(total, 95);
  state.counters["gesture_median"] = percentile(column(&Times::gesture), 50);
  const auto flush = column(&Times::flush);
  state.counters["flush_median"] = percentile(flush, 50);
  state.counters["flush_max"] = *std::max_element(flush.begin(), flush.end());
  state.counters["stream_end_median"] = percentile(column(&Times::stream_end), 50);
  state.counters["close_median"] = percentile(column(&Times::close), 50);
  state.counters["flush_share"] = 100.0 * sum(flush) / sum(total);
  state.counters["stream_end_share"] = 100.0 * sum(column(&Times::stream_end)) / sum(total);
}
BENCHMARK(BM_ReleaseToPaste)
    ->UseManualTime()
    ->Iterations(kDictations)
    ->Unit(benchmark::kMillisecond);

}  // namespace
