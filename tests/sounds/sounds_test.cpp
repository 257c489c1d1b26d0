/*
 * Tests the cue files, their decoding and resampling, and the playing of a cue on a fake output
 * device, from the bottom up. The first helpers read a cue's raw bytes without decode_wav, so the
 * decoder is compared with samples taken by another route. The decoder and the resampler, tested
 * on their own first, then supply the samples expected of render. The render tests share a fixture
 * that installs a fake host, and they read back what the device's stream was given.
 */
#include "sounds/sounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_audio_host.hpp"
#include "support/signal.hpp"

namespace velmorin::sounds {
namespace {

using os::audio::SampleFormat;

// Little-endian. The fourth byte is widened to unsigned before its shift, since 0x80 or more
// shifted by 24 does not fit an int; the other three always fit.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string tag(std::span<const std::uint8_t> b, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}
// Takes the samples from the fixed offset 4,096 without looking at the chunks: Start has (28,010 -
// 4,096) / 2 = 11,957. A shorter file would wrap the unsigned subtraction.
std::vector<std::int16_t> samples_of(Sound s) {
  auto b = cue_file(s);
  std::vector<std::int16_t> out((b.size() - 4'096) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(u16(b, 4'096 + 2 * i));
  return out;
}


TEST(Cues, FilesMatchTheirTable) {
  struct Row {
    Sound sound;
    std::size_t size;
    std::size_t samples;
    int peak;
  } rows[] = {{Sound::Start, 28'010, 11'957, 29'196},
              {Sound::Stop, 28'146, 12'025, 29'196},
              {Sound::Discard, 29'172, 12'538, 8'743},
              {Sound::Error, 21'282, 8'593, 29'250}};
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_name(r.sound));
    auto b = cue_file(r.sound);
    // The reads below use fixed offsets, so a wrong size must end the test here.
    ASSERT_EQ(b.size(), r.size);
    EXPECT_EQ(tag(b, 0), "RIFF");
    // The RIFF length leaves out its own id and length field: 28,010 - 8 = 28,002 for Start.
    EXPECT_EQ(u32(b, 4), r.size - 8);
    EXPECT_EQ(tag(b, 8), "WAVE");
    EXPECT_EQ(tag(b, 12), "fmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 48'000u);
    // Follows from the other fields: 48,000 frames a second of one 2-byte sample.
    EXPECT_EQ(u32(b, 28), 96'000u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(tag(b, 36), "FLLR");
    // The filler's payload runs from 44 to 4,088. The 8-byte data header after it puts the first
    // sample at 4,096, the offset samples_of relies on.
    EXPECT_EQ(u32(b, 40), 4'044u);
    EXPECT_TRUE(std::all_of(b.begin() + 44, b.begin() + 4'088, [](auto v) { return v == 0; }));
    EXPECT_EQ(tag(b, 4'088), "data");
    EXPECT_EQ(u32(b, 4'092), 2 * r.samples);
    auto s = samples_of(r.sound);
    ASSERT_EQ(s.size(), r.samples);
    EXPECT_EQ(test::peak(s), r.peak);
  }
}

// A position at the cues' own 48 kHz, so 0.025 s is sample 1,200; it does not suit resampled
// audio.
double at_seconds(double t) { return t * 48'000.0; }

// The strongest period between 1/1500 s and 1/80 s, as a frequency.
double pitch(const std::vector<std::int16_t>& s, double from, double to) {
  // Autocorrelation: the window is multiplied by itself shifted by each lag, and the mean peaks
  // where the shift is one period. The window must be longer than 600 samples, or the divisor
  // below reaches zero or wraps; the shortest one used here is 0.032 s, about 1,536 samples.
  auto a = static_cast<std::size_t>(at_seconds(from)), b = static_cast<std::size_t>(at_seconds(to));
  double best = -1.0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 32; lag <= 600; ++lag) {
    double c = 0.0;
    for (std::size_t i = a; i + lag < b; ++i) c += static_cast<double>(s[i]) * s[i + lag];
    // A longer lag leaves fewer products, so means are compared, not sums.
    c /= static_cast<double>(b - a - lag);
    // The strict comparison keeps the shorter lag on a tie, so two equal periods do not halve the
    // pitch. Silence gives 0 at every lag, keeps lag 32 and reads as 1,500 Hz, above all the
    // ranges tested.
    if (c > best) best = c, best_lag = lag;
  }
  // Lags are whole samples, so the result moves in steps: 73 gives 657.5 Hz and 72 gives 666.7 Hz.
  return 48'000.0 / static_cast<double>(best_lag);
}

// Both ends are clamped to the cue, so a caller may ask for up to 1.0 s of a quarter-second cue. A
// range wholly past the end is empty; `from` must not exceed `to`.
int loudest(const std::vector<std::int16_t>& s, double from, double to) {
  auto a = std::min(s.size(), static_cast<std::size_t>(at_seconds(from)));
  auto b = std::min(s.size(), static_cast<std::size_t>(at_seconds(to)));
  return test::peak(std::span<const std::int16_t>(s).subspan(a, b - a));
}

TEST(Cues, SoundAsDescribed) {
  struct Tone {
    double from, to, low_hz, high_hz;
  };
  struct Row {
    Sound sound;
    std::vector<Tone> tones;
    double silent_after;
  } rows[] = {
      {Sound::Start, {{0.025, 0.065, 640, 680}, {0.105, 0.150, 960, 1'020}}, 0.160},
      {Sound::Stop, {{0.025, 0.065, 960, 1'020}, {0.105, 0.150, 600, 640}}, 0.160},
      {Sound::Discard, {{0.004, 0.036, 530, 570}, {0.064, 0.100, 375, 405}}, 0.130},
      {Sound::Error, {{0.025, 0.095, 105, 135}}, 0.105},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_name(r.sound));
    auto s = samples_of(r.sound);
    for (const auto& t : r.tones) {
      double hz = pitch(s, t.from, t.to);
      EXPECT_GE(hz, t.low_hz) << t.from;
      EXPECT_LE(hz, t.high_hz) << t.from;
    }
    EXPECT_EQ(loudest(s, r.silent_after, 1.0), 0);
  }
  // The second tone of the start and stop cues is the louder; the discard cue stays soft.
  for (Sound rising : {Sound::Start, Sound::Stop}) {
    auto s = samples_of(rising);
    // 0.09 s lies between the two tone windows above, so each range holds one tone.
    EXPECT_GT(loudest(s, 0.09, 0.17), loudest(s, 0.0, 0.09));
    EXPECT_EQ(loudest(s, 0.0, 0.015), 0);
  }
  EXPECT_EQ(loudest(samples_of(Sound::Error), 0.0, 0.02), 0);
}

// Writes a header and then the given chunks in order. The RIFF length stays 0, and the byte rate
// and block size stay those of mono 16-bit whatever is asked for. The padded case below must
// decode all the same, so decode_wav cannot start to insist on that length. Numbers are copied as
// they lie in memory, which is WAV's byte order on a little-endian machine.
std::vector<std::uint8_t> wav_with(std::uint16_t channels, std::uint16_t bits,
                                   std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks) {
  std::vector<std::uint8_t> b;
  auto put = [&](const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  auto put32 = [&](std::uint32_t v) { put(&v, 4); };
  auto put16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4);
  put32(0);
  put("WAVE", 4);
  put("fmt ", 4);
  put32(16);
  put16(1);
  put16(channels);
  put32(48'000);
  put32(96'000);
  put16(2);
  put16(bits);
  for (auto& [id, payload] : chunks) {
    put(id.data(), 4);
    put32(static_cast<std::uint32_t>(payload.size()));
    put(payload.data(), payload.size());
    // The pad byte is not counted in the length: {1, 2, 3} is written as length 3 and four bytes.
    if (payload.size() % 2) b.push_back(0);
  }
  return b;
}

TEST(DecodeWav, ReadsTheDataChunkAfterOthersAndRefusesWhatIsNotMono16Bit) {
  auto start = decode_wav(cue_file(Sound::Start));
  ASSERT_TRUE(start);
  auto raw = samples_of(Sound::Start);
  ASSERT_EQ(start->size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); i += 101) EXPECT_EQ((*start)[i], decode(raw[i]));
  // decode also halves the level, so full scale becomes 0.5 and not 1.0.
  EXPECT_FLOAT_EQ(decode(32'767), 0.5f);
  EXPECT_FLOAT_EQ(decode(-32'767), -0.5f);

  // An odd-sized chunk is followed by its pad byte.
  auto padded = decode_wav(wav_with(1, 16, {{"LIST", {1, 2, 3}}, {"data", {0xff, 0x7f, 0x01, 0x80}}}));
  // If the pad byte were not skipped, the next id would be read one byte early and the data chunk
  // missed. The payload is 0x7fff and 0x8001, that is 32,767 and -32,767.
  ASSERT_TRUE(padded) << padded.error().chain();
  EXPECT_EQ(*padded, (std::vector<float>{decode(32'767), decode(-32'767)}));

  struct Bad {
    std::vector<std::uint8_t> file;
    std::string message;
  } bad[] = {
      {wav_with(2, 16, {{"data", {0, 0}}}), "expected mono 16-bit, got 2ch 16bit"},
      {wav_with(1, 8, {{"data", {0, 0}}}), "expected mono 16-bit, got 1ch 8bit"},
      {wav_with(1, 16, {{"LIST", {1, 2}}}), "the WAV file has no data chunk"},
      {std::vector<std::uint8_t>(100, 0), "not a WAV file"},
      {std::vector<std::uint8_t>(), "not a WAV file"},
  };
  for (const auto& c : bad) {
    auto r = decode_wav(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.message);
  }
}

TEST(Resample, InterpolatesToTheDeviceRate) {
  auto start = decode_wav(cue_file(Sound::Start)).take();
  // 11,957 x 44,100 / 48,000 is 10,985.49, cut to a whole number.
  EXPECT_EQ(resample(start, 44'100).size(), 10'985u);
  EXPECT_EQ(resample(start, 48'000), start);
  // The outputs lie at source positions 0, 0.5, 1 and 1.5. The last has no right neighbour and
  // repeats the final sample.
  EXPECT_EQ(resample({0.0f, 1.0f}, 96'000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // Three samples at half the rate make 1.5, cut to one.
  EXPECT_EQ(resample({0.0f, 0.4f, 0.8f}, 24'000), (std::vector<float>{0.0f}));
  EXPECT_TRUE(resample({}, 44'100).empty());
}

// Gives each test a fresh fake host, installed for as long as the fixture lives. Members are built
// in order, so `host` must stay above `installed`, which takes it.
class RenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeDevice> output(os::audio::StreamConfig config) {
    auto d = host->add({.name = "out", .input = false, .output = true, .output_config = config});
    host->set_default_output("out");
    return d;
  }
  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  test::InstalledHost installed{host};
  Timing quick{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
};

TEST_F(RenderTest, PlaysTheCueFromItsFirstSampleAtTheDeviceRate) {
  // Mono floats at the cue's own rate need no resampling or conversion, so the samples can be
  // compared exactly.
  auto d = output({1, 48'000, SampleFormat::F32});
  ASSERT_TRUE(render(Sound::Discard, quick));
  auto played = d->last_stream()->played();
  auto expected = decode_wav(cue_file(Sound::Discard)).take();
  // Strictly more, so that some silence must follow the cue.
  ASSERT_GT(played.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(played[i], expected[i]) << i;
  EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(expected.size()), played.end(),
                          [](double v) { return v == 0.0; }));
  EXPECT_TRUE(d->last_stream()->closed());
}

TEST_F(RenderTest, EveryChannelCarriesTheSameSamplesInTheDevicesFormat) {
  struct Case {
    SampleFormat format;
    // What a zero sample becomes: for U16, (0 + 1) x 0.5 x 65,535 is 32,767.5, cut to 32,767.
    double silence;
  } cases[] = {{SampleFormat::I16, 0.0}, {SampleFormat::U16, 32'767.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(os::audio::format_name(c.format));
    auto d = output({2, 44'100, c.format});
    ASSERT_TRUE(render(Sound::Start, quick));
    auto played = d->last_stream()->played();
    auto expected = resample(decode_wav(cue_file(Sound::Start)).take(), 44'100);
    ASSERT_GE(played.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(played[2 * i], played[2 * i + 1]);
      // Samples are clamped, then cut towards zero: a level of 0.5 gives 16,383 in I16 and 49,151
      // in U16.
      double want = c.format == SampleFormat::I16
                        ? std::trunc(std::clamp(expected[i] * 32767.0f, -32768.0f, 32767.0f))
                        : std::trunc(std::clamp((expected[i] + 1.0f) * 0.5f * 65535.0f, 0.0f, 65535.0f));
      ASSERT_EQ(played[2 * i], want) << i;
    }
    EXPECT_EQ(played.back(), c.silence);
    host->remove("out");
  }
}

TEST_F(RenderTest, FailuresEndTheCue) {
  // The host has no device yet, so this must come before the table adds one.
  EXPECT_EQ(render(Sound::Start, quick).error().chain(), "no default output device");

  // Each row fails at a different point: the configuration, the sample format, building the
  // stream, starting it, and the channel count. The whole chain is compared, so render must not
  // wrap the device's error in words of its own.
  struct Case {
    test::FakeDeviceSpec spec;
    std::string chain;
  } cases[] = {
      {{.name = "out", .input = false, .output = true, .config_error = "no configuration"}, "no configuration"},
      {{.name = "out", .input = false, .output = true, .output_config = {2, 48'000, SampleFormat::I24}},
       "unsupported output sample format: I24"},
      {{.name = "out", .input = false, .output = true, .build_error = "busy"}, "busy"},
      {{.name = "out", .input = false, .output = true, .play_error = "suspended"}, "suspended"},
      {{.name = "out", .input = false, .output = true, .output_config = {0, 48'000, SampleFormat::F32}},
       "the output device has no channels"},
  };
  for (const auto& c : cases) {
    host->add(c.spec);
    host->set_default_output("out");
    auto r = render(Sound::Error, quick);
    ASSERT_FALSE(r) << c.chain;
    EXPECT_EQ(r.error().chain(), c.chain);
    host->remove("out");
  }
}

TEST_F(RenderTest, EndsWhenTheDeviceNeverAsksForSamples) {
  auto d = host->add({.name = "out", .input = false, .output = true, .pulls = false});
  host->set_default_output("out");
  // With no request for samples to drive it, render has to end by its own timing. That still
  // counts as success, and the stream is closed.
  ASSERT_TRUE(render(Sound::Start, quick));
  EXPECT_TRUE(d->last_stream()->closed());
  EXPECT_TRUE(d->last_stream()->played().empty());
}

TEST_F(RenderTest, PlayReturnsAtOnceAndRendersOnACueThread) {
  auto d = output({2, 48'000, SampleFormat::F32});
  play(Sound::Stop);
  play(Sound::Start);  // cues overlap, each on its own stream
  // Polls for up to 5 s, since play hands back nothing to wait on.
  for (int i = 0; i < 1'000 && d->streams().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto streams = d->streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    EXPECT_EQ(s->built_on(), "velmorin-cue");
    EXPECT_TRUE(s->wait_closed());
  }
}

}  // namespace
}  // namespace velmorin::sounds
