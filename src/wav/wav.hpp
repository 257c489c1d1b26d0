// 16-bit PCM as bytes: the sample bytes of the live recogniser's binary frames, and the mono WAV
// file of the uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace velmorin::wav {

inline constexpr std::uint32_t kUploadRate = 16'000;
inline constexpr std::size_t kHeaderBytes = 44;
// The most samples whose sizes fit the 32-bit length fields (36 + 2·n ≤ 2^32 − 1).
inline constexpr std::size_t kMaxSamples = (0xFFFF'FFFFull - 36) / 2;

// Each sample as two bytes, low byte first, in order.
std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples);

// A mono 16-bit PCM WAV file: the 44-byte header, then the sample bytes. A recording of more
// than kMaxSamples samples is an error.
Result<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> samples,
                                         std::uint32_t sample_rate);

}  // namespace velmorin::wav
