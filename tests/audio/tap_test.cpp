/*
 * Feeds synthetic audio to a Tap and checks the 16-bit mono samples, frame boundaries and levels
 * that come out at 16 kHz. A Rig puts a forwarding callback into the Sink, so that feed() pushes
 * each finished frame into a shared list which the tests read afterwards. Samples short of a full
 * frame stay inside the tap until the shared flush flag is set and feed() runs again, which is
 * what flushed() does. PreRoll is tested on its own as a bounded queue that drops its oldest
 * samples.
 */
#include "audio/tap.hpp"

#include <cmath>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

namespace velmorin::audio {
namespace {

// A tap whose sink forwards into a list of frames.
struct Rig {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<std::atomic<bool>> flush = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<Frame>> frames = std::make_shared<std::vector<Frame>>();
  // Declared after sink and flush because members are initialized in declaration order and the tap
  // is built from both.
  Tap tap;

  explicit Rig(std::uint32_t rate) : tap(rate, sink, flush) {
    // The callback holds its own shared_ptr to the list, so it does not depend on the Rig's
    // address.
    sink->state = Sink::Forwarding{[f = frames](Frame fr) { f->push_back(std::move(fr)); }};
  }
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> all;
    for (const auto& f : *frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
    return all;
  }
  // Setting the flag alone moves nothing: the empty feed makes the tap act on it and hand over its
  // remainder. The result holds the samples of every frame since the Rig was made, not only the
  // last.
  std::vector<std::int16_t> flushed() {
    flush->store(true);
    tap.feed(std::span<const float>(), 1);
    return samples();
  }
};

// Interleaved frames: every frame holds `per_channel`.
template <class T>
std::vector<T> constant(std::size_t frames, const std::vector<T>& per_channel) {
  std::vector<T> out;
  for (std::size_t i = 0; i < frames; ++i) out.insert(out.end(), per_channel.begin(), per_channel.end());
  return out;
}

// Exactly one of the three vectors is filled per row: its type picks the feed() overload and its
// length is the channel count.
struct DownMixCase {
  const char* what;
  std::uint32_t rate;
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  std::int16_t expected;
};

// A steady signal gives one value whatever the grouping: the clamped mean of the channels,
// scaled by 32,767 and truncated toward zero.
TEST(Tap, DownMixesEveryFormatAndChannelCount) {
  // In the first row (0.1 + 0.3) / 2 * 32767 = 6553.4 becomes 6553. In the fourth the mean 1.25 is
  // clamped to 1 before scaling.
  const DownMixCase cases[] = {
      {"48 kHz stereo float", 48'000, {0.1f, 0.3f}, {}, {}, 6553},
      {"44.1 kHz mono float", 44'100, {-0.25f}, {}, {}, -8191},
      {"96 kHz 6 channels float", 96'000, {0.6f, 0.6f, 0.0f, 0.0f, -0.3f, 0.3f}, {}, {}, 6553},
      {"48 kHz stereo float beyond full scale", 48'000, {1.5f, 1.0f}, {}, {}, 32767},
      {"48 kHz mono i16 full scale negative", 48'000, {}, {-32768}, {}, -32767},
      {"16 kHz stereo i16", 16'000, {}, {16384, -16384}, {}, 0},
      {"44.1 kHz 6 channels i16", 44'100, {}, {32767, 32767, 32767, 0, 0, 0}, {}, 16383},
      {"96 kHz mono u16 top", 96'000, {}, {}, {65535}, 32767},
      {"48 kHz stereo u16 middle", 48'000, {}, {}, {0, 65535}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.rate);
    const std::size_t frames = c.rate / 10;  // 0.1 s
    if (!c.f32.empty()) {
      auto in = constant(frames, c.f32);
      rig.tap.feed(std::span<const float>(in), c.f32.size());
    } else if (!c.i16.empty()) {
      auto in = constant(frames, c.i16);
      rig.tap.feed(std::span<const std::int16_t>(in), c.i16.size());
    } else {
      auto in = constant(frames, c.u16);
      rig.tap.feed(std::span<const std::uint16_t>(in), c.u16.size());
    }
    auto out = rig.flushed();
    ASSERT_NEAR(static_cast<double>(out.size()), 1'600.0, 1.0);
    // A set collapses equal samples, so one stray value anywhere, even in the flushed tail, fails
    // the comparison.
    std::set<std::int16_t> values(out.begin(), out.end());
    EXPECT_EQ(values, std::set<std::int16_t>{c.expected});
  }
}

// Isolated impulses show how many inputs each output averages: the impulse's output is
// 0.6 / group size. Every impulse lands in exactly one output.
TEST(Tap, DecimatesByBoxAveragesOfTheRightSize) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
    // Compared for equality, so each size listed must turn up: 44.1 kHz has about 2.76 inputs per
    // output and must show groups of both 2 and 3.
    std::set<int> group_sizes;
  } cases[] = {{48'000, 2, {3}}, {44'100, 1, {2, 3}}, {96'000, 6, {6, 7}}, {16'000, 2, {1}}, {32'000, 1, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig rig(c.rate);
    std::vector<float> in(c.rate * c.channels, 0.0f);  // one second
    std::size_t impulses = 0;
    // The spacing of 17 exceeds the largest group of 7, so no output can average two impulses.
    for (std::size_t i = 5; i < c.rate; i += 17, ++impulses)
      for (std::size_t ch = 0; ch < c.channels; ++ch) in[i * c.channels + ch] = 0.6f;
    rig.tap.feed(std::span<const float>(in), c.channels);
    auto out = rig.flushed();
    EXPECT_NEAR(static_cast<double>(out.size()), 16'000.0, 1.0);
    std::set<int> seen;
    std::size_t hit = 0;
    for (auto v : out) {
      if (v == 0) continue;
      ++hit;
      // Inverts the average: a group of 3 gives 0.2 * 32767, truncated to 6553, and 19660.2 / 6553
      // rounds back to 3.
      int size = static_cast<int>(std::lround(0.6 * 32767.0 / v));
      seen.insert(size);
      EXPECT_EQ(v, static_cast<std::int16_t>(static_cast<double>(0.6f) / size * 32767.0));
    }
    EXPECT_EQ(hit, impulses);
    EXPECT_EQ(seen, c.group_sizes);
  }
}

TEST(Tap, FortyEightKilohertzStereoMakesOneFramePer3072InputFrames) {
  Rig rig(48'000);
  std::vector<float> in;
  for (int i = 0; i < 3'072; ++i) {
    // The channels average to i / 16384, a ramp that makes each output differ, so a shifted or
    // reordered group shows up. Output 97 averages inputs 291 to 293 and becomes 583.
    in.push_back(static_cast<float>(i) / 4096.0f);
    in.push_back(-static_cast<float>(i) / 8192.0f);
  }
  rig.tap.feed(std::span<const float>(in), 2);
  // No flush here: the frame has to come out by filling up, as 3072 / 3 = 1024 samples.
  ASSERT_EQ(rig.frames->size(), 1u);
  const auto& s = rig.frames->front().samples;
  ASSERT_EQ(s.size(), kFrameSamples);
  for (std::size_t j = 0; j < s.size(); j += 97) {
    double sum = 0.0;
    for (std::size_t k = 3 * j; k < 3 * j + 3; ++k)
      sum += static_cast<double>((in[2 * k] + in[2 * k + 1]) / 2.0f);
    EXPECT_EQ(s[j], static_cast<std::int16_t>(sum / 3.0 * 32767.0)) << j;
  }
}

TEST(Tap, LevelIsTheRmsOfTheMonoInputSinceTheFrameBefore) {
  Rig rig(48'000);
  std::vector<float> loud = constant<float>(3'072, {0.2f, 0.6f});  // mono 0.4
  rig.tap.feed(std::span<const float>(loud), 2);
  std::vector<float> sine(3'072 * 2);
  for (std::size_t i = 0; i < 3'072; ++i) {
    float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000.0));
    sine[2 * i] = sine[2 * i + 1] = v;
  }
  rig.tap.feed(std::span<const float>(sine), 2);
  ASSERT_EQ(rig.frames->size(), 2u);
  EXPECT_NEAR((*rig.frames)[0].level, 0.4f, 1e-6f);
  // A sine of amplitude 0.5 has an RMS of 0.3536; the tolerance covers the 28.16 periods not being
  // whole. Had the loud frame leaked into this level, it would be about 0.377.
  EXPECT_NEAR((*rig.frames)[1].level, 0.3535f, 2e-3f);
}

TEST(Tap, FlushHandsOverThePartialFrameThenClearsTheFlag) {
  Rig rig(16'000);
  // At 16 kHz each input is one output, so 300 samples stay short of a frame.
  std::vector<float> in(300, 0.25f);
  rig.tap.feed(std::span<const float>(in), 1);
  EXPECT_TRUE(rig.frames->empty());
  rig.flush->store(true);
  rig.tap.feed(std::span<const float>(), 1);
  ASSERT_EQ(rig.frames->size(), 1u);
  EXPECT_EQ(rig.frames->front().samples.size(), 300u);
  EXPECT_NEAR(rig.frames->front().level, 0.25f, 1e-6f);
  EXPECT_FALSE(rig.flush->load());

  // Nothing buffered: no frame, but the flag is still cleared.
  rig.flush->store(true);
  rig.tap.feed(std::span<const float>(), 1);
  EXPECT_EQ(rig.frames->size(), 1u);
  EXPECT_FALSE(rig.flush->load());
}

TEST(PreRoll, KeepsTheNewestSamplesInOrderAcrossTheWrap) {
  PreRoll q(10);
  // Counts from `from` up to but not including `to`.
  auto run = [](int from, int to) {
    std::vector<std::int16_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<std::int16_t>(i));
    return v;
  };
  // The second chunk already passes the room of 10, with 4 + 7 = 11 samples. After 14 in all, 4 to
  // 13 remain.
  for (auto chunk : {run(0, 4), run(4, 11), run(11, 14)}) q.append(chunk);
  EXPECT_EQ(q.take(), run(4, 14));
  EXPECT_EQ(q.size(), 0u);
  // The first append leaves 15 to 24, and the next two samples push out 15 and 16.
  q.append(run(0, 25));  // more than the room at once
  q.append(run(25, 27));
  EXPECT_EQ(q.take(), run(17, 27));
}

}  // namespace
}  // namespace velmorin::audio
