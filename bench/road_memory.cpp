// Resident memory of the engine while idle and through one long recording on the real road: the
// microphone on the private audio server fed through its pipe, every frame streamed to the
// loopback recogniser (which does not keep the audio), the fake service. A shortened recording
// cap stands in for the 15 minutes; the pipe takes audio faster than real time, so minutes of
// audio record in seconds. Needs the peers:
//   source scripts/peers.sh; peers_start; build/dev/bench_road_memory; peers_stop
//
// RSS is the whole process's resident set (/proc/self/statm), the rig's fakes included; the
// level and interim events are not recorded by the fake pages during the recording. MB are
// 2^20 bytes. Counters:
//   "idle_MB"          signed in, before the first dictation
//   "recorded_s"       seconds of audio in the recording when the cap stopped it
//   "slope_B_per_s"    RSS growth per second of recorded audio: least squares over the samples
//                      taken while recording (16 kHz 16-bit samples alone are 32,000 B/s)
//   "fit_r2"           how straight that line is (1: a straight line)
//   "at_15min_MB"      the line extended to 15 minutes of audio
//   "last_MB"          RSS at the last sample before the cap, "last_s" seconds into the recording
//   "after_cap_MB"     the highest RSS seen from the cap until the dictation was delivered and
//                      the engine idle again: nothing grows past the cap
//   "settled_MB"       RSS once the engine is idle again
//   "peak_MB"          the process's high-water mark (VmHWM): it includes the moment the
//                      recording's buffer doubles, when the old and the new copy are both held
//   "x_realtime"       seconds of audio recorded per second of wall time (the pace it was fed at)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/tap.hpp"
#include "base/log.hpp"
#include "dictation/state.hpp"
#include "support/road_rig.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
using Clock = std::chrono::steady_clock;

constexpr double kCapSeconds = 120.0;
// The pipe takes audio as fast as it is written (a thousand times real time here); fed that
// fast, the recogniser stream falls behind and its queue of frames is measured with the
// recording. Fed at this pace the stream keeps up, as it does with a real microphone.
constexpr double kPiece = 0.1;  // seconds of audio written at a time
constexpr double kSpeed = 20.0;  // times real time
constexpr int kPiecesPerSample = 20;  // 2 s of audio between two samples of the RSS
constexpr auto kRecordingLimit = 60s;  // wall time
constexpr double kFitFrom = 4.0;       // the start's own allocations come before this
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kFifteenMinutes = 900.0;
// How often the RSS is sampled after the cap, until the engine is idle.
constexpr auto kAfterCapPoll = 50ms;

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// VmHWM from /proc/self/status, in bytes.
double peak_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0.0;
}

// The samples in the recording; nothing when no dictation is recording.
std::optional<std::size_t> recorded(dictation::AppState& state) {
  return state.active.with(
      [](std::optional<dictation::Active>& a) -> std::optional<std::size_t> {
        if (!a) return std::nullopt;
        return a->recording->with([](std::vector<std::int16_t>& r) { return r.size(); });
      });
}

struct Fit {
  double slope = 0, intercept = 0, r2 = 0;
};

Fit least_squares(const std::vector<std::pair<double, double>>& points) {
  const auto n = static_cast<double>(points.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  Fit f;
  f.slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  f.intercept = (sy - f.slope * sx) / n;
  double ss_res = 0, ss_tot = 0;
  for (auto [x, y] : points) {
    const double off = y - (f.intercept + f.slope * x);
    ss_res += off * off;
    ss_tot += (y - sy / n) * (y - sy / n);
  }
  f.r2 = ss_tot > 0 ? 1.0 - ss_res / ss_tot : 1.0;
  return f;
}

void BM_LongRecording(benchmark::State& state) {
  log::set_stdout(false);
  RoadOptions o;
  o.timings.recording_cap = static_cast<std::size_t>(kCapSeconds * audio::kOutputRate);
  o.script = answer_with("on examination", "On examination the abdomen is soft.");
  o.recogniser_keeps_audio = false;
  o.save_dictations = false;  // the fake service would keep the recording
  RoadRig rig(o);
  const auto piece = tone(kPiece, 440.0, 0.4);
  const auto pace = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kPiece / kSpeed));
  const auto cap = o.timings.recording_cap;

  for (auto _ : state) {
    std::this_thread::sleep_for(500ms);  // the key tap and the workers settle
    const double idle = rss_bytes();

    rig.hold();
    if (!rig.saw_status("listening")) {
      state.SkipWithError("the dictation did not start");
      break;
    }
    rig.shell.pages->fail = true;
    const auto began = Clock::now();
    std::vector<std::pair<double, double>> points;  // (seconds recorded, RSS)
    std::size_t last = 0;
    double cap_rss = 0, last_rss = 0, last_s = 0;
    auto next = began;
    for (int i = 1;; ++i) {
      rig.mic->play(piece);
      next += pace;
      std::this_thread::sleep_until(next);
      if (i % kPiecesPerSample != 0) continue;
      auto now = recorded(*rig.state);
      if (!now || *now >= cap) {  // the cap stopped the recording
        last = now.value_or(cap);
        cap_rss = rss_bytes();
        break;
      }
      if (Clock::now() - began > kRecordingLimit) break;
      last = *now;
      const double seconds = static_cast<double>(last) / audio::kOutputRate;
      last_rss = rss_bytes();
      last_s = seconds;
      if (seconds >= kFitFrom) points.emplace_back(seconds, last_rss);
    }
    if (cap_rss == 0) {
      state.SkipWithError("the recording did not reach the cap");
      break;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();

    double after_cap = cap_rss;
    const auto until = Clock::now() + 30s;
    while (!rig.idle(0ms) && Clock::now() < until) {
      after_cap = std::max(after_cap, rss_bytes());
      std::this_thread::sleep_for(kAfterCapPoll);
    }
    rig.shell.pages->fail = false;
    if (!rig.idle()) {
      state.SkipWithError("the capped dictation was not delivered");
      break;
    }
    after_cap = std::max(after_cap, rss_bytes());
    std::this_thread::sleep_for(500ms);
    const double settled = rss_bytes();
    if (points.size() < 3) {
      state.SkipWithError("too few samples while recording");
      break;
    }
    const auto fit = least_squares(points);
    const double recorded_s = static_cast<double>(last) / audio::kOutputRate;
    state.SetIterationTime(wall);
    state.counters["idle_MB"] = idle / kMB;
    state.counters["recorded_s"] = recorded_s;
    state.counters["slope_B_per_s"] = fit.slope;
    state.counters["fit_r2"] = fit.r2;
    state.counters["at_15min_MB"] = (fit.intercept + fit.slope * kFifteenMinutes) / kMB;
    state.counters["last_MB"] = last_rss / kMB;
    state.counters["last_s"] = last_s;
    state.counters["after_cap_MB"] = after_cap / kMB;
    state.counters["settled_MB"] = settled / kMB;
    state.counters["peak_MB"] = peak_bytes() / kMB;
    state.counters["x_realtime"] = recorded_s / wall;
  }
  log::set_stdout(true);
}
BENCHMARK(BM_LongRecording)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
