// What the latency benchmarks report of their samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmorin::bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The `p`th percentile (0 to 100) of `v`, between neighbouring ranks; `v` is not empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto rank = p / 100.0 * static_cast<double>(v.size() - 1);
  auto lo = static_cast<std::size_t>(rank);
  auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

}  // namespace velmorin::bench
