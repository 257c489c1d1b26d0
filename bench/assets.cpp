// Serving from the asset table: every request decompresses its asset afresh, and every page
// load works its policy out again.
#include <benchmark/benchmark.h>

#include "assets/asset_table.hpp"
#include "context/built_in.hpp"

namespace {

using velmorin::assets::AssetTable;

void serve_path(benchmark::State& state, const char* path) {
  AssetTable table = AssetTable::embedded();
  const std::string& csp = velmorin::context::built_in().csp;
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = velmorin::assets::serve(table, csp, path);
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ServeStripPage(benchmark::State& s) { serve_path(s, "/strip.html"); }
void BM_ServeStripStyles(benchmark::State& s) { serve_path(s, "/assets/strip-C8j1WQaQ.css"); }
void BM_ServeIcon(benchmark::State& s) { serve_path(s, "/icon.png"); }

BENCHMARK(BM_ServeStripPage);
BENCHMARK(BM_ServeStripStyles);
BENCHMARK(BM_ServeIcon);

}  // namespace
