// Transcript merging over a long dictation: a 15-minute stream of interim and final results.
// Appending a final result must cost in proportion to that result, not to the text committed
// so far; the one copy of the committed text that each Line carries is measured on its own
// (LineCopy) so that the two can be told apart.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "stream/transcript.hpp"

namespace {

using velmorin::stream::Transcript;

const char* const kWords[] = {"the",   "patient", "reports", "mild",  "chest", "pain",
                              "since", "monday",  "denies",  "fever", "and",   "cough"};

std::string record(const std::string& words, bool is_final) {
  return velmorin::json::compact(
      velmorin::json::Value{{"transcription", words}, {"is_final", is_final}, {"confidence", 0.93}});
}

// About 150 words a minute for 15 minutes: 300 utterances of 8 words, each shown word by word
// as interim results, then committed by one final result.
const std::vector<std::string>& fifteen_minutes() {
  static const std::vector<std::string> stream = [] {
    std::vector<std::string> out;
    for (int u = 0; u < 300; ++u) {
      std::string words;
      for (int w = 0; w < 8; ++w) {
        if (!words.empty()) words += ' ';
        words += kWords[(u * 8 + w) % 12];
        out.push_back(record(words, false));
      }
      out.push_back(record(words + (u % 5 == 4 ? "." : ""), true));
    }
    return out;
  }();
  return stream;
}

void FifteenMinuteStream(benchmark::State& state) {
  const auto& stream = fifteen_minutes();
  std::size_t committed = 0;
  for (auto _ : state) {
    Transcript t;
    for (const auto& r : stream) benchmark::DoNotOptimize(t.absorb(r));
    committed = t.text().size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["results"] = static_cast<double>(stream.size());
  state.counters["committed_bytes"] = static_cast<double>(committed);
}
BENCHMARK(FifteenMinuteStream)->Unit(benchmark::kMillisecond);

// One final result of about 50 bytes absorbed when `range(0)` bytes are already committed.
void FinalAfter(benchmark::State& state) {
  constexpr int kBatch = 100;
  const std::string final_result = record("denies fever and cough since monday", true);
  Transcript base;
  const std::string chunk = record(std::string(1000, 'x'), true);
  while (base.text().size() < static_cast<std::size_t>(state.range(0))) base.absorb(chunk);
  for (auto _ : state) {
    state.PauseTiming();
    Transcript t = base;
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(t.absorb(final_result));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(FinalAfter)->Arg(0)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);

// What the Line's copy of the committed text alone costs at that size.
void LineCopy(benchmark::State& state) {
  const std::string committed(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string copy = committed;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LineCopy)->Arg(0)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);

// The text a final result has to add to: appended in place, amortised constant per byte.
void InterimAfter(benchmark::State& state) {
  const std::string interim = record("denies fever and", false);
  Transcript t;
  const std::string chunk = record(std::string(1000, 'x'), true);
  while (t.text().size() < static_cast<std::size_t>(state.range(0))) t.absorb(chunk);
  for (auto _ : state) benchmark::DoNotOptimize(t.absorb(interim));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InterimAfter)->Arg(0)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);

}  // namespace
