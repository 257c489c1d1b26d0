/*
 * Checks the WAV encoder from the bytes up: first the little-endian sample conversion, then whole
 * files against a hand-written 44-byte header, then the refusal of input too long for 32-bit size
 * fields. The last test writes an encoded file to a temporary folder and has command-line tools
 * report its format and decode it, comparing the result sample by sample.
 */
#include "wav/wav.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmorin::wav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes, lowest first; the caller must keep at + 3 inside the buffer. The top byte is
// widened to unsigned before its shift, since a byte of 0x80 or more would otherwise reach the
// sign bit of an int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(Wav, SampleBytes) {
  struct Case {
    std::vector<std::int16_t> samples;
    Bytes bytes;
  };
  const Case cases[] = {
      {{}, {}},
      {{1, 256}, {0x01, 0x00, 0x00, 0x01}},
      {{-2}, {0xFE, 0xFF}},
      {{32767, -32768, 0, -1}, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples_to_le_bytes(c.samples), c.bytes);
}

TEST(Wav, FilesByteForByte) {
  // The size after RIFF is 36, the 44-byte header less its first 8 bytes. 0x80, 0x3E is 16000
  // samples a second, and 0x00, 0x7D is 32000 bytes a second at two bytes each.
  const Bytes empty_16k = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                           16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,
                           'd', 'a', 't', 'a', 0, 0, 0, 0};
  auto empty = encode({}, kUploadRate);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, empty_16k);

  const std::int16_t one[] = {-2};
  auto single = encode(one, kUploadRate);
  ASSERT_TRUE(single);
  Bytes expected = empty_16k;
  expected[4] = 38;
  expected[40] = 2;
  expected.push_back(0xFE);
  expected.push_back(0xFF);
  EXPECT_EQ(*single, expected);
  EXPECT_EQ(u32_at(*single, 24), 16000u);
  EXPECT_EQ(u32_at(*single, 28), 32000u);

  const std::int16_t three[] = {1, 256, -32768};
  auto at_48k = encode(three, 48000);
  ASSERT_TRUE(at_48k);
  ASSERT_EQ(at_48k->size(), 50u);
  EXPECT_EQ(u32_at(*at_48k, 4), 42u);
  EXPECT_EQ(u32_at(*at_48k, 24), 48000u);
  EXPECT_EQ(u32_at(*at_48k, 28), 96000u);
  EXPECT_EQ(u32_at(*at_48k, 40), 6u);
  EXPECT_EQ(Bytes(at_48k->begin() + 44, at_48k->end()), samples_to_le_bytes(three));
}

TEST(Wav, RecordingsBeyondTheLengthFieldsAreRefused) {
  // Only the size is looked at before refusing, so the span need not be backed by memory.
  static const std::int16_t sample = 0;
  auto too_long = encode(std::span<const std::int16_t>(&sample, kMaxSamples + 1), kUploadRate);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "the recording is too long for a WAV file");
  // One more sample would bring the RIFF size to 2^32, which wraps to 0 in its field.
  EXPECT_EQ(36 + 2 * kMaxSamples, 0xFFFF'FFFEull);
}

std::string run(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "(could not start)";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A nonzero exit status marks the text, so a failed command cannot match an expected answer.
  if (::pclose(p) != 0) out += "(failed)";
  return out;
}

// sox, which knows nothing of this code, must read the file for what it is and decode the
// same samples.
TEST(Wav, AcceptedByAnIndependentReader) {
  test::TempDir dir;
  auto wav = (dir.path() / "dictation.wav").string();
  auto raw = (dir.path() / "decoded.raw").string();
  std::vector<std::int16_t> samples(16000 + 123);
  // The odd multiplier keeps these 16123 values distinct, from -32768 and -24849 on, so a shifted
  // or swapped sample shows.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
  auto bytes = encode(samples, kUploadRate);
  ASSERT_TRUE(bytes);
  test::write_file(wav, std::string(bytes->begin(), bytes->end()));

  struct Field {
    const char* option;
    const char* answer;
  };
  const Field fields[] = {{"-r", "16000\n"}, {"-c", "1\n"}, {"-b", "16\n"}, {"-s", "16123\n"},
                          {"-e", "Signed Integer PCM\n"}};
  for (const auto& f : fields) EXPECT_EQ(run(std::string("soxi ") + f.option + " " + wav), f.answer);

  ASSERT_EQ(run("sox " + wav + " -t raw -e signed-integer -b 16 -L " + raw), "");
  auto decoded = test::read_file(raw);
  ASSERT_EQ(decoded.size(), samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<std::uint8_t>(decoded[2 * i]);
    auto hi = static_cast<std::uint8_t>(decoded[2 * i + 1]);
    ASSERT_EQ(static_cast<std::int16_t>(lo | hi << 8), samples[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace velmorin::wav
