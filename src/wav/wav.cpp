/*
 * Turns 16-bit samples into little-endian bytes, either bare or behind a WAV header. Both public
 * functions reserve the final size first and share one sample writer, so the sample bytes come out
 * the same in the two forms.
 */
#include "wav/wav.hpp"

#include <string_view>

namespace velmorin::wav {

namespace {

// Shifting the value instead of copying its memory makes the order independent of the host: 300 in
// two bytes gives 2C 01.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

void append_samples(std::vector<std::uint8_t>& out, std::span<const std::int16_t> samples) {
  std::size_t at = out.size();
  out.resize(at + samples.size() * 2);
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out[at++] = static_cast<std::uint8_t>(u & 0xFF);
    out[at++] = static_cast<std::uint8_t>(u >> 8);
  }
}

}  // namespace

std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  append_samples(out, samples);
  return out;
}

Result<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> samples,
                                         std::uint32_t sample_rate) {
  // This comes before the narrowing below, so neither data nor 36 + data can wrap.
  if (samples.size() > kMaxSamples) return Error("the recording is too long for a WAV file");
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + data);
  put_tag(out, "RIFF");
  // Counts the bytes after this field: 4 for "WAVE", 24 for the format chunk, 8 for the data
  // chunk's head, then the samples; 100 samples give 236.
  put_le(out, 36 + data, 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, 16, 4);               // format chunk length
  put_le(out, 1, 2);                // integer PCM
  put_le(out, 1, 2);                // one channel
  put_le(out, sample_rate, 4);
  put_le(out, 2 * sample_rate, 4);  // bytes per second
  put_le(out, 2, 2);                // bytes per sample frame
  put_le(out, 16, 2);               // bits per sample
  put_tag(out, "data");
  put_le(out, data, 4);
  append_samples(out, samples);
  return out;
}

}  // namespace velmorin::wav
