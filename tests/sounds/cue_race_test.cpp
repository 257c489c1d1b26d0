// Cues that overlap: each on its own thread and stream, fed by the device's own thread.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sounds/sounds.hpp"
#include "support/fake_audio_host.hpp"

namespace velmorin::sounds {
namespace {

TEST(CueRace, OverlappingCuesEachPlayToTheEndAndClose) {
  auto host = std::make_shared<test::FakeAudioHost>();
  auto out = host->add({.name = "out", .input = false, .output = true,
                        .output_config = {2, 44'100, os::audio::SampleFormat::I16}});
  host->set_default_output("out");
  test::InstalledHost installed(host);

  for (Sound s : {Sound::Start, Sound::Discard, Sound::Stop, Sound::Error}) play(s);
  for (int i = 0; i < 2'000 && out->streams().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto streams = out->streams();
  ASSERT_EQ(streams.size(), 4u);
  for (const auto& s : streams) {
    EXPECT_TRUE(s->wait_closed());
    EXPECT_GT(s->played().size(), 2u * 8'000u);
  }
}

}  // namespace
}  // namespace velmorin::sounds
