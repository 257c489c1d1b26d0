// The device's thread delivers while the owner adopts, flushes and drops the capture.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "support/fake_audio_host.hpp"

namespace velmorin::audio {
namespace {

// The device sends a rising count that wraps here, below the 16-bit maximum of 32,767, so a sample
// identifies its place and a lost or repeated one breaks the sequence.
constexpr int kWrap = 30'000;

TEST(CaptureRace, PreRollAndFramesJoinWithoutGapOrOverlapWhileTheDeviceRuns) {
  auto host = std::make_shared<test::FakeAudioHost>();
  auto mic = host->add({.name = "mic", .input_config = {1, 16'000, os::audio::SampleFormat::F32}});
  host->set_default_input("mic");
  test::InstalledHost installed(host);

  auto prepared = Capture::prepare(std::nullopt);
  ASSERT_TRUE(prepared);
  auto started = std::move(*prepared).start();
  ASSERT_TRUE(started);
  auto capture = std::make_unique<Capture>(std::move(started).take());
  auto stream = mic->last_stream();

  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<float> buf(160);
    for (int k = 0; !stop.load(); k += 160) {
      // The added half puts the value midway between two whole numbers once it is scaled by
      // 32,767, so a small float error cannot move it to a neighbouring sample.
      for (int i = 0; i < 160; ++i) buf[i] = (static_cast<float>((k + i) % kWrap) + 0.5f) / 32767.0f;
      if (!stream->deliver(std::span<const float>(buf))) break;
      delivered.store(k + 160);
      std::this_thread::yield();
    }
  });

  while (delivered.load() < 40'000) std::this_thread::yield();
  std::vector<std::int16_t> all;
  std::size_t frames = 0;
  // The consumer runs on the device's thread; what it writes is read after the join.
  auto tail = std::make_shared<std::vector<std::int16_t>>();
  capture->adopt([&](std::vector<std::int16_t> p) { all = std::move(p); },
                 [tail, &frames](Frame f) {
                   ++frames;
                   tail->insert(tail->end(), f.samples.begin(), f.samples.end());
                 });
  // Waiting for 20,000 more samples makes sure that whole frames reach the new consumer and not
  // just the pre-roll.
  int at_adopt = delivered.load();
  while (delivered.load() < at_adopt + 20'000) std::this_thread::yield();
  // The device thread must still be running here, because the flush is answered from a delivery.
  capture->request_flush();
  while (capture->flush_pending()) std::this_thread::yield();

  capture.reset();  // closes the stream under the device's feet
  EXPECT_TRUE(stream->wait_closed());
  stop.store(true);
  device.join();

  all.insert(all.end(), tail->begin(), tail->end());
  // 24,000 samples of pre-roll plus the 20,000 or more delivered after the adoption.
  EXPECT_GE(all.size(), 44'000u);
  EXPECT_GT(frames, 0u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Where the recording starts depends on timing, so only the steps are checked: 7 must follow
    // 6, and 0 must follow 29,999.
    ASSERT_EQ((all[i - 1] + 1) % kWrap, all[i]) << "at " << i;
  }
}

}  // namespace
}  // namespace velmorin::audio
