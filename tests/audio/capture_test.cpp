/*
 * Drives the capture's life against a fake audio host, with no real device or timing involved. A
 * test prepares a capture, which opens a stream, starts it, and then plays the device itself by
 * delivering buffers to that stream. Adopting a capture hands over the stored pre-roll once and
 * sends later frames to the same recording. The buffered samples are counted numbers, so exact
 * ranges can be compared. The remaining tests cover device choice, error texts, the device list
 * and the permission probe.
 */
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "base/log.hpp"
#include "support/fake_audio_host.hpp"

namespace velmorin::audio {
namespace {

using os::audio::SampleFormat;
using test::FakeAudioHost;
using test::FakeDeviceSpec;

// Value k of a 16 kHz mono float device comes out as the sample k exactly.
std::vector<float> counting(int from, int to) {
  std::vector<float> v;
  // The count wraps at 30,000 to stay within 16 bits, so counting(29'999, 30'001) holds 29,999.5 /
  // 32,767 and then 0.5 / 32,767. The half keeps float rounding away from a whole number;
  // counted() gives the matching samples, 29,999 and 0.
  for (int k = from; k < to; ++k) v.push_back((static_cast<float>(k % 30'000) + 0.5f) / 32767.0f);
  return v;
}
std::vector<std::int16_t> counted(int from, int to) {
  std::vector<std::int16_t> v;
  for (int k = from; k < to; ++k) v.push_back(static_cast<std::int16_t>(k % 30'000));
  return v;
}

// What one consumer received. It has no lock, because the tests call deliver themselves and read
// the result once it returns.
struct Recording {
  std::vector<std::int16_t> preroll;
  std::vector<Frame> frames;
  // Tells an empty pre-roll that was handed over from a callback that never ran.
  bool got_preroll = false;
  // Joins the pre-roll and the frames in order of arrival, so a gap or an overlap where they meet
  // shows up in the comparison.
  std::vector<std::int16_t> all() const {
    auto out = preroll;
    for (const auto& f : frames) out.insert(out.end(), f.samples.begin(), f.samples.end());
    return out;
  }
};

// Both callbacks hold their own reference to the recording, so it lives as long as either of them
// is kept.
void adopt_into(Capture& c, std::shared_ptr<Recording> r) {
  c.adopt([r](std::vector<std::int16_t> p) { r->preroll = std::move(p); r->got_preroll = true; },
          [r](Frame f) { r->frames.push_back(std::move(f)); });
}

// Gives each test a fresh host with two microphones. The desk one is the default; the lapel one
// already runs at 16 kHz, mono and float, so its samples come through unchanged and can be
// compared exactly.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    desk = host->add({.name = "desk", .description = "Desk microphone"});
    lapel = host->add({.name = "lapel",
                       .description = "Lapel microphone",
                       .input_config = {1, 16'000, SampleFormat::F32}});
    host->set_default_input("desk");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Starting
  // consumes the prepared capture, hence the moves.
  Capture open(std::optional<std::string> device) {
    auto prepared = Capture::prepare(std::move(device));
    EXPECT_TRUE(prepared) << prepared.error().chain();
    auto started = std::move(*prepared).start();
    EXPECT_TRUE(started) << started.error().chain();
    return std::move(started).take();
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  // Must stay below host: members are initialised in the order they are declared, so the host
  // exists when it is installed, and on the way out the installation ends before the fixture lets
  // go of the host. Both are ready before the constructor's body adds devices.
  test::InstalledHost installed{host};
  std::shared_ptr<test::FakeDevice> desk, lapel;
};

TEST_F(CaptureTest, PreparesOnTheAudioThreadStartsAndClosesWhenDropped) {
  auto prepared = Capture::prepare("fake:lapel");
  ASSERT_TRUE(prepared) << prepared.error().chain();
  EXPECT_EQ(prepared->opened_device(), "fake:lapel");
  auto stream = lapel->last_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->built_on(), "velmorin-audio");
  // Preparing builds the stream but leaves it silent; it plays only after start.
  EXPECT_FALSE(stream->playing());

  auto capture = std::move(*prepared).start();
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_TRUE(stream->playing());
  {
    // Takes ownership so that the end of this block drops the capture. The test keeps its own
    // reference to the stream and can still ask whether it was closed.
    Capture dropped = std::move(capture).take();
  }
  EXPECT_TRUE(stream->wait_closed());

  // A Prepared that is never started closes its stream too.
  {
    auto unused = Capture::prepare(std::nullopt);
    ASSERT_TRUE(unused);
  }
  auto never_played = desk->last_stream();
  EXPECT_TRUE(never_played->wait_closed());
  EXPECT_FALSE(never_played->ever_played());
}

TEST_F(CaptureTest, PreRollKeepsTheNewestSecondAndAHalfThenFramesFollowWithoutAGap) {
  auto capture = open("fake:lapel");
  auto stream = lapel->last_stream();
  // Three seconds in 10 ms buffers: only whole frames reach the queue (46 of them).
  for (int k = 0; k < 48'000; k += 160) stream->deliver(std::span<const float>(counting(k, k + 160)));
  auto r = std::make_shared<Recording>();
  adopt_into(capture, r);
  ASSERT_TRUE(r->got_preroll);
  // 48,000 samples make 46 whole frames of 1,024, which is 47,104; the other 896 wait in an
  // unfinished frame. The pre-roll is the newest 24,000 of the whole frames, samples 23,104 to
  // 47,103.
  EXPECT_EQ(r->preroll, counted(47'104 - 24'000, 47'104));

  // Thirteen buffers add 2,080 samples to the 896 waiting, 2,976 in all. That is two whole frames,
  // and 928 samples that only the flush brings out.
  for (int k = 48'000; k < 50'080; k += 160) stream->deliver(std::span<const float>(counting(k, k + 160)));
  capture.request_flush();
  // A request alone moves nothing. The stream's next delivery answers it, and an empty buffer is
  // enough.
  EXPECT_TRUE(capture.flush_pending());
  stream->deliver(std::span<const float>());
  EXPECT_FALSE(capture.flush_pending());
  EXPECT_EQ(r->all(), counted(47'104 - 24'000, 50'080));
  for (std::size_t i = 0; i + 1 < r->frames.size(); ++i) EXPECT_EQ(r->frames[i].samples.size(), kFrameSamples);
  EXPECT_LT(r->frames.back().samples.size(), kFrameSamples);
}

TEST_F(CaptureTest, AdoptBeforeAnyFrameGivesAnEmptyPreRollAndASecondAdoptTakesOver) {
  auto capture = open("fake:lapel");
  auto stream = lapel->last_stream();
  // 500 samples do not fill a frame, so nothing is queued yet for the pre-roll.
  stream->deliver(std::span<const float>(counting(0, 500)));
  auto first = std::make_shared<Recording>();
  adopt_into(capture, first);
  EXPECT_TRUE(first->got_preroll);
  EXPECT_TRUE(first->preroll.empty());

  // The 500 samples from before the adoption are not lost: with these 600 they fill the first
  // frame and leave 76 over.
  stream->deliver(std::span<const float>(counting(500, 1'100)));
  ASSERT_EQ(first->frames.size(), 1u);
  EXPECT_EQ(first->frames[0].samples, counted(0, 1'024));

  auto second = std::make_shared<Recording>();
  adopt_into(capture, second);
  EXPECT_TRUE(second->got_preroll);
  EXPECT_TRUE(second->preroll.empty());
  // The 76 left over survive the change of consumer and open the second one's first frame, which
  // therefore starts at sample 1,024 and not at 1,100.
  stream->deliver(std::span<const float>(counting(1'100, 2'100)));
  EXPECT_EQ(first->frames.size(), 1u);
  ASSERT_EQ(second->frames.size(), 1u);
  EXPECT_EQ(second->frames[0].samples, counted(1'024, 2'048));
}

TEST_F(CaptureTest, ResolvesTheChosenMicrophoneElseTheDefaultWithAWarning) {
  // A choice that cannot be used still opens the default, with one warning. The text depends on
  // the cause: an identifier without a host part cannot be read, while a well-formed one that
  // names an absent device or another host counts as not connected. No choice at all is normal and
  // logs nothing.
  struct Case {
    std::optional<std::string> chosen;
    std::string opened;
    std::string warning;
  } cases[] = {
      {"fake:lapel", "fake:lapel", ""},
      {std::nullopt, "fake:desk", ""},
      {"BuiltInMicrophoneDevice", "fake:desk",
       "could not read the chosen microphone (BuiltInMicrophoneDevice): expected a device identifier of the form HOST:NAME"},
      {"fake:gone", "fake:desk", "the chosen microphone (fake:gone) is not connected; recording from the default one"},
      {"other:lapel", "fake:desk", "the chosen microphone (other:lapel) is not connected; recording from the default one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("(default)"));
    // Declared inside the loop so that each case sees only its own records.
    log::Capture logs;
    auto prepared = Capture::prepare(c.chosen);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_EQ(prepared->opened_device(), c.opened);
    auto records = logs.records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "velmorin_desktop_lib::audio");
      EXPECT_EQ(records[0].message, c.warning);
    }
  }
}

TEST_F(CaptureTest, FailuresCarryTheirContext) {
  // Each chain reads from the step that failed to its cause, joined by a colon. Where the capture
  // itself rejects the sample format, there is no further cause to append.
  struct Case {
    const char* what;
    FakeDeviceSpec spec;
    std::string chain;
  } cases[] = {
      {"format unreadable", {.name = "m", .config_error = "device busy"},
       "reading the microphone's default format: device busy"},
      {"no channels", {.name = "m", .input_config = {0, 48'000, SampleFormat::F32}},
       "reading the microphone's default format: the microphone has no channels"},
      {"24-bit", {.name = "m", .input_config = {2, 48'000, SampleFormat::I24}},
       "unsupported microphone sample format: I24"},
      {"64-bit float", {.name = "m", .input_config = {2, 48'000, SampleFormat::F64}},
       "unsupported microphone sample format: F64"},
      {"stream refused", {.name = "m", .build_error = "no such stream"}, "opening the microphone: no such stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = std::make_shared<FakeAudioHost>();
    h->add(c.spec);
    h->set_default_input("m");
    // Replaces the fixture's host for one case only. The check after the loop runs against the
    // fixture's host again.
    test::InstalledHost in(h);
    auto prepared = Capture::prepare(std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().chain(), c.chain);
  }

  host->set_default_input(std::nullopt);
  // With the chosen device absent and no default to fall back on, preparing fails outright.
  auto none = Capture::prepare("fake:gone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no microphone is available");
}

TEST_F(CaptureTest, AStreamThatWillNotPlayFailsTheStartAndCloses) {
  // Set on a device that is already listed. Opening the stream still works, so the failure appears
  // only at start.
  desk->spec().play_error = "device lost";
  auto prepared = Capture::prepare(std::nullopt);
  ASSERT_TRUE(prepared);
  auto started = std::move(*prepared).start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "starting the microphone: device lost");
  EXPECT_TRUE(desk->last_stream()->wait_closed());
}

TEST_F(CaptureTest, StartFailsWhenTheMicrophoneChangedSincePrepare) {
  // The default moved to another microphone.
  auto prepared = Capture::prepare(std::nullopt);
  ASSERT_TRUE(prepared);
  // start works out again which microphone would be used and compares it with the one opened by
  // prepare: desk was opened, lapel would be used now, so it refuses.
  host->set_default_input("lapel");
  auto started = std::move(*prepared).start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "the microphone changed after the capture was prepared");
  EXPECT_TRUE(desk->last_stream()->wait_closed());

  // The chosen microphone was unplugged: it would now record from the default.
  auto chosen = Capture::prepare("fake:lapel");
  ASSERT_TRUE(chosen);
  host->remove("lapel");
  auto again = std::move(*chosen).start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the microphone changed after the capture was prepared");

  // A device whose identifier could not be read is not held against it.
  auto h = std::make_shared<FakeAudioHost>();
  h->add({.name = "anon", .id_error = "no identifier"});
  h->set_default_input("anon");
  test::InstalledHost in(h);
  auto anon = Capture::prepare(std::nullopt);
  ASSERT_TRUE(anon);
  // With no identifier recorded there is nothing to compare, so the start below goes ahead.
  EXPECT_EQ(anon->opened_device(), std::nullopt);
  EXPECT_TRUE(std::move(*anon).start());
}

TEST_F(CaptureTest, SlowDevicesAreOpenedAtSixteenKilohertz) {
  auto slow = host->add({.name = "phone", .input_config = {1, 8'000, SampleFormat::I16}});
  auto capture = open("fake:phone");
  auto stream = slow->last_stream();
  // The stream is opened at 16 kHz although the device reports 8 kHz as its default; the sample
  // format stays the device's own.
  EXPECT_EQ(stream->config().sample_rate, 16'000u);
  EXPECT_EQ(stream->config().format, SampleFormat::I16);
  auto r = std::make_shared<Recording>();
  adopt_into(capture, r);
  std::vector<std::int16_t> second(16'000, 1'000);
  stream->deliver(std::span<const std::int16_t>(second));
  capture.request_flush();
  stream->deliver(std::span<const std::int16_t>());
  // Fifteen whole frames hold 15,360 samples and the flush brings the last 640. Had the capture
  // still reckoned with 8 kHz, stretching the input to 16 kHz would have doubled the count.
  EXPECT_EQ(r->all().size(), 16'000u);  // one second stays one second
}

TEST_F(CaptureTest, StreamErrorsAreLoggedAndTheCaptureCarriesOn) {
  auto capture = open(std::nullopt);
  // Begins after the capture is open, so the error is the only record expected.
  log::Capture logs;
  desk->last_stream()->fail("overrun");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  EXPECT_EQ(logs.records()[0].message, "microphone stream error: overrun");
  EXPECT_FALSE(desk->last_stream()->closed());
}

TEST_F(CaptureTest, ListsMicrophonesInTheHostsOrder) {
  host->add({.name = "speakers", .input = false, .output = true});
  host->add({.name = "ghost", .id_error = "no identifier"});
  host->add({.name = "broken", .name_error = "no description"});
  log::Capture logs;
  auto list = input_devices();
  std::vector<InputDevice> expected = {
      {"fake:desk", "Desk microphone", true},
      {"fake:lapel", "Lapel microphone", false},
  };
  // The output-only device and the one without an identifier are left out silently. Only the one
  // whose name cannot be read is logged, which is why a single record is expected.
  EXPECT_EQ(list, expected);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "skipping a microphone (fake:broken) whose name could not be read: no description");

  host->set_default_input(std::nullopt);
  // The desk microphone is still listed first; it just no longer carries the default mark.
  EXPECT_FALSE(input_devices().front().is_default);
  host->fail_listing("the server went away");
  // A failed listing gives an empty list, not an error.
  EXPECT_TRUE(input_devices().empty());
}

TEST_F(CaptureTest, PermissionProbeOpensAndClosesTheDefaultMicrophone) {
  input_device_available();
  auto stream = desk->last_stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->ever_played());
  // Checked without waiting: the probe has closed its stream by the time it returns.
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(lapel->streams().size(), 0u);

  host->set_default_input(std::nullopt);
  input_device_available();  // nothing to open, nothing happens
  // Still the one stream from the first probe, so the second opened none.
  EXPECT_EQ(desk->streams().size(), 1u);
}

}  // namespace
}  // namespace velmorin::audio
