/*
 * Each measure scans the samples once and widens them before taking magnitudes or squares, so that
 * -32768 cannot overflow.
 */
#include "support/signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmorin::test {

std::pair<std::size_t, std::size_t> loud_span(std::span<const std::int16_t> s, int threshold) {
  // Magnitudes {0, 50, 60, 0} over a threshold of 10 give {1, 3}; with nothing louder, {size, 0}
  // comes back unchanged.
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(static_cast<int>(s[i])) > threshold) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  return {first, last};
}

int peak(std::span<const std::int16_t> s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

double rms(std::span<const std::int16_t> s) {
  if (s.empty()) return 0.0;
  double e = 0.0;
  for (auto v : s) e += static_cast<double>(v) * v;
  return std::sqrt(e / static_cast<double>(s.size())) / 32767.0;
}

}  // namespace velmorin::test
