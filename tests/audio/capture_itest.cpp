// Capture from the private audio server: its pipe microphone "mic" (48 kHz stereo) is fed
// through the FIFO, and a sine source is loaded when a second microphone is needed.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "base/log.hpp"
#include "support/mic_feeder.hpp"
#include "support/signal.hpp"

namespace velmorin::audio {
namespace {

using namespace std::chrono_literals;

// What the dictation engine gives the flush before it goes on without it.
constexpr auto kFlushLimit = 250ms;
constexpr auto kFlushPoll = 5ms;

struct Recording {
  std::mutex m;
  std::vector<std::int16_t> preroll;
  std::vector<Frame> frames;

  std::vector<std::int16_t> all() {
    std::lock_guard lock(m);
    auto out = preroll;
    for (const auto& f : frames) out.insert(out.end(), f.samples.begin(), f.samples.end());
    return out;
  }
};

std::shared_ptr<Recording> adopt(Capture& c) {
  auto r = std::make_shared<Recording>();
  c.adopt(
      [r](std::vector<std::int16_t> p) {
        std::lock_guard lock(r->m);
        r->preroll = std::move(p);
      },
      [r](Frame f) {
        std::lock_guard lock(r->m);
        r->frames.push_back(std::move(f));
      });
  return r;
}

// The flush handshake as the finishing step runs it; true when the callback answered in time.
bool flush(Capture& c) {
  c.request_flush();
  auto until = std::chrono::steady_clock::now() + kFlushLimit;
  while (c.flush_pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kFlushPoll);
  return !c.flush_pending();
}

Capture open(std::optional<std::string> device) {
  auto prepared = Capture::prepare(std::move(device));
  EXPECT_TRUE(prepared) << prepared.error().chain();
  auto capture = std::move(*prepared).start();
  EXPECT_TRUE(capture) << capture.error().chain();
  return std::move(capture).take();
}

using test::loud_span;

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  return test::rms(std::span<const std::int16_t>(s).subspan(from, to - from));
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = test::MicFeeder::open();
    ASSERT_TRUE(f) << f.error().chain();
    feeder = f.take();
  }
  std::unique_ptr<test::MicFeeder> feeder;
};

TEST_F(PulseCapture, ListsTheMicrophoneButNotTheOutputsMonitor) {
  auto list = input_devices();
  ASSERT_FALSE(list.empty());
  auto mic = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.id == "pulse:mic"; });
  ASSERT_NE(mic, list.end());
  EXPECT_TRUE(mic->is_default);
  EXPECT_FALSE(mic->name.empty());
  for (const auto& d : list) EXPECT_NE(d.id, "pulse:speaker.monitor");
  input_device_available();  // opens and closes at once, without a hang
}

TEST_F(PulseCapture, ToneArrivesAsSixteenKilohertzFramesWithPreRollLevelAndTheWholeEnd) {
  auto capture = open(std::nullopt);

  // Two seconds before the dictation adopts the capture: the pre-roll holds the newest 1.5 s.
  feeder->play(test::tone(2.0, 440.0, 0.5));
  ASSERT_TRUE(feeder->wait_written(0.2));
  auto r = adopt(capture);
  auto pre = r->all();
  ASSERT_EQ(pre.size(), kPreRollSamples);
  auto [pre_first, pre_last] = loud_span(pre, 3'000);
  EXPECT_LT(pre_first, 10u);  // the tone ran before the pre-roll began (from a zero crossing, maybe)
  EXPECT_GT(pre_last, 0u);
  EXPECT_NEAR(rms(pre, 0, pre_last), 0.3535, 0.01);

  // One second of tone, a tenth of a second of quiet, then the finish.
  feeder->play(test::tone(1.0, 660.0, 0.5));
  ASSERT_TRUE(feeder->wait_written(0.1));
  ASSERT_TRUE(flush(capture)) << "the flush was not answered within " << kFlushLimit.count() << " ms";

  std::vector<Frame> frames;
  {
    std::lock_guard lock(r->m);
    frames = r->frames;
  }
  ASSERT_FALSE(frames.empty());
  std::vector<std::int16_t> after;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i].samples.size(), kFrameSamples) << i;
    }
    EXPECT_FALSE(frames[i].samples.empty());
    after.insert(after.end(), frames[i].samples.begin(), frames[i].samples.end());
  }
  EXPECT_LE(frames.back().samples.size(), kFrameSamples);
  auto [first, last] = loud_span(after, 3'000);
  ASSERT_LT(first, last);
  // The rate: one second of tone is 16,000 samples, and all of it arrived before the flush.
  EXPECT_NEAR(static_cast<double>(last - first), 16'000.0, 8.0);
  EXPECT_NEAR(rms(after, first + 100, last - 100), 0.3535, 0.01);
  // Frames wholly inside the tone carry its level.
  std::size_t at = 0, checked = 0;
  for (const auto& f : frames) {
    if (at > first + 2'048 && at + f.samples.size() + 2'048 < last) {
      EXPECT_NEAR(f.level, 0.3535f, 0.01f);
      ++checked;
    }
    at += f.samples.size();
  }
  EXPECT_GT(checked, 8u);
}

TEST_F(PulseCapture, SpeechIsRecordedAtItsOwnLength) {
  auto spoken = test::speech("The patient reports mild chest pain since Tuesday.");
  ASSERT_TRUE(spoken) << spoken.error().chain();
  std::vector<std::int16_t> mono(spoken->size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] = static_cast<std::int16_t>(((*spoken)[2 * i] + (*spoken)[2 * i + 1]) / 2);
  auto [said_first, said_last] = loud_span(mono, 300);
  const double seconds = static_cast<double>(said_last - said_first) / test::kMicRate;

  auto capture = open(std::nullopt);
  ASSERT_TRUE(feeder->wait_written(0.05));
  auto r = adopt(capture);
  auto before = r->all().size();
  feeder->play(spoken.take());
  ASSERT_TRUE(feeder->wait_written(0.1));
  ASSERT_TRUE(flush(capture));

  auto all = r->all();
  auto [first, last] = loud_span(all, 300);
  ASSERT_LT(first, last);
  EXPECT_GE(first, before);
  EXPECT_NEAR(static_cast<double>(last - first) / 16'000.0, seconds, 0.02);
  float loudest = 0.0f;
  {
    std::lock_guard lock(r->m);
    for (const auto& f : r->frames) loudest = std::max(loudest, f.level);
  }
  EXPECT_GT(loudest, 0.02f);
}

// A module loaded into the private server for the life of a test.
class Module {
 public:
  explicit Module(const std::string& args) {
    FILE* p = ::popen(fmt::format("pactl load-module {}", args).c_str(), "r");
    if (!p) return;
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, p)) index_ = std::atoi(buf);
    ::pclose(p);
  }
  ~Module() { unload(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  void unload() {
    if (index_ > 0) std::system(fmt::format("pactl unload-module {}", index_).c_str());
    index_ = 0;
  }
  bool loaded() const { return index_ > 0; }

 private:
  int index_ = 0;
};

void set_default_source(const char* name) {
  ASSERT_EQ(std::system(fmt::format("pactl set-default-source {}", name).c_str()), 0);
}

// An interface in a "pro audio" profile labels its channels aux0, aux1…, not front-left and
// front-right: a microphone like that, fed from the pipe, is heard at the tone's level.
TEST_F(PulseCapture, AMicrophoneWithOtherChannelPositionsIsHeard) {
  Module aux("module-remap-source source_name=aux_mic master=mic channels=2 "
             "channel_map=aux0,aux1 master_channel_map=front-left,front-right remix=no");
  ASSERT_TRUE(aux.loaded());
  auto capture = open("pulse:aux_mic");
  ASSERT_TRUE(feeder->wait_written(0.05));
  auto r = adopt(capture);
  feeder->play(test::tone(1.0, 440.0, 0.5));
  ASSERT_TRUE(feeder->wait_written(0.1));
  ASSERT_TRUE(flush(capture));
  auto all = r->all();
  auto [first, last] = loud_span(all, 3'000);
  ASSERT_LT(first, last) << "nothing loud was recorded";
  EXPECT_NEAR(static_cast<double>(last - first), 16'000.0, 160.0);
  EXPECT_NEAR(rms(all, first + 100, last - 100), 0.3535, 0.01);
}

TEST_F(PulseCapture, AChangedDefaultOrAnUnpluggedChoiceFailsTheStart) {
  // A second microphone: a sine source on the same server.
  Module sine("module-sine-source source_name=sine rate=44100 frequency=500");
  ASSERT_TRUE(sine.loaded());

  // The default resolved to its real name when prepared: a later change of default is seen.
  auto prepared = Capture::prepare(std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  EXPECT_EQ(prepared->opened_device(), "pulse:mic");
  set_default_source("sine");
  auto started = std::move(*prepared).start();
  set_default_source("mic");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "the microphone changed after the capture was prepared");

  // The chosen microphone records (the sine source needs no feeding) at 16 kHz.
  auto capture = open("pulse:sine");
  auto r = adopt(capture);
  for (int i = 0; i < 400 && r->all().size() < 8'000; ++i) std::this_thread::sleep_for(5ms);
  auto got = r->all();
  ASSERT_GE(got.size(), 8'000u);
  EXPECT_GT(rms(got, 0, got.size()), 0.05);

  // Unplugged while prepared: the start would record from the default instead.
  auto chosen = Capture::prepare("pulse:sine");
  ASSERT_TRUE(chosen);
  log::Capture logs;
  sine.unload();
  auto again = std::move(*chosen).start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the microphone changed after the capture was prepared");
  EXPECT_TRUE(logs.contains("the chosen microphone (pulse:sine) is not connected; recording from the default one"));
  // The running capture on it stays on it, and says so.
  for (int i = 0; i < 400 && !logs.contains("microphone stream error: "); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("microphone stream error: "));
}

}  // namespace
}  // namespace velmorin::audio
