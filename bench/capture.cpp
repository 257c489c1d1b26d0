// The capture chain on a 48 kHz stereo float microphone: down-mix, decimation to 16 kHz, framing
// and level, in the 10 ms buffers a device delivers. "x_realtime" is seconds of audio per
// second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "audio/tap.hpp"

namespace {

using namespace velmorin::audio;

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kBuffer = 480;  // frames

std::vector<float> one_second_stereo() {
  std::vector<float> s(kRate * 2);
  for (std::size_t i = 0; i < kRate; ++i) {
    auto t = static_cast<double>(i) / kRate;
    s[2 * i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 330.0 * t));
  }
  return s;
}

void run(benchmark::State& state, bool forwarding) {
  auto sink = std::make_shared<Sink>();
  std::size_t delivered = 0;
  if (forwarding) {
    sink->state = Sink::Forwarding{[&delivered](Frame f) { delivered += f.samples.size(); }};
  }
  Tap tap(kRate, sink, std::make_shared<std::atomic<bool>>(false));
  const auto audio = one_second_stereo();
  for (auto _ : state) {
    for (std::size_t at = 0; at < audio.size(); at += kBuffer * 2)
      tap.feed(std::span<const float>(audio.data() + at, kBuffer * 2), 2);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(delivered);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// After adopt: every frame goes to the dictation.
void BM_CaptureChainForwarding(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CaptureChainForwarding)->Unit(benchmark::kMicrosecond);

// Before adopt: frames go into the 1.5 s pre-roll queue.
void BM_CaptureChainPreRoll(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CaptureChainPreRoll)->Unit(benchmark::kMicrosecond);

}  // namespace
