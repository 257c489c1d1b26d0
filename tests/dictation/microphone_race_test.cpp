#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/microphone.hpp"
#include "support/mic_rig.hpp"

namespace velmorin::dictation {
namespace {

using namespace std::chrono_literals;

// Key presses, starts, preparations, a changing microphone choice and time passing, all at
// once: nothing races, every start gets a capture, and once everything has let go every
// device the engine opened is closed again.
TEST(MicrophoneRace, PressesStartsAndPreparesTogether) {
  log::set_stdout(false);
  auto rig = std::make_unique<test::MicRig>();
  auto& app = rig->app;
  auto& state = *rig->state;
  std::atomic<bool> stop{false};
  std::atomic<int> starts{0}, failed{0};

  std::thread presser([&] {
    std::mt19937 rng(1);
    while (!stop) {
      warm_microphone(app);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  });
  std::thread starter([&] {
    for (int i = 0; i < 150; ++i) {
      state.starting = true;
      auto wanted = state.settings.with([](const config::Settings& s) {
        return s.microphone ? std::optional<std::string>(s.microphone->id) : std::nullopt;
      });
      auto capture = claim_microphone(state, wanted);
      if (capture)
        ++starts;
      else
        ++failed;
      std::this_thread::sleep_for(500us);
      { auto done = std::move(capture); }
      state.starting = false;
      prepare_microphone(app);
    }
    stop = true;
  });
  std::thread others([&] {
    bool lapel = false;
    while (!stop) {
      prepare_microphone(app);
      rig->choose(lapel ? std::optional<std::string>("fake:lapel") : std::nullopt);
      lapel = !lapel;
      rig->clock.advance(400ms);  // lets the reaper close some warm microphones
      std::this_thread::sleep_for(300us);
    }
  });
  starter.join();
  presser.join();
  others.join();
  EXPECT_EQ(starts.load(), 150);
  EXPECT_EQ(failed.load(), 0);
  auto* devices = rig.get();
  auto desk = devices->desk, lapel = devices->lapel;
  rig.reset();  // waits for the engine's threads and closes what is left in the slots
  for (const auto& d : {desk, lapel})
    for (const auto& s : d->streams()) EXPECT_TRUE(s->closed());
  log::set_stdout(true);
}

}  // namespace
}  // namespace velmorin::dictation
