// Measures of recorded 16-bit audio for the tests' checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velmorin::test {

// The first sample louder than `threshold`, and one past the last (first >= last: none is).
std::pair<std::size_t, std::size_t> loud_span(std::span<const std::int16_t> s, int threshold);
// The largest magnitude.
int peak(std::span<const std::int16_t> s);
// The RMS as a fraction of full scale (32,767).
double rms(std::span<const std::int16_t> s);

}  // namespace velmorin::test
