// Encoding the longest recording the engine keeps (15 minutes at 16 kHz) for an upload, and one
// 64 ms frame for the live recogniser.
#include <benchmark/benchmark.h>

#include "wav/wav.hpp"

namespace {

std::vector<std::int16_t> recording(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 31);
  return s;
}

void BM_EncodeFifteenMinutes(benchmark::State& state) {
  auto samples = recording(14'400'000);
  for (auto _ : state) {
    auto bytes = velmorin::wav::encode(samples, velmorin::wav::kUploadRate);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 28'800'000);
}
BENCHMARK(BM_EncodeFifteenMinutes)->Unit(benchmark::kMillisecond);

void BM_FrameBytes(benchmark::State& state) {
  auto samples = recording(1024);
  for (auto _ : state) {
    auto bytes = velmorin::wav::samples_to_le_bytes(samples);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_FrameBytes);

}  // namespace
