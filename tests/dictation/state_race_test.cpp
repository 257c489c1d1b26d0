#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/engine.hpp"
#include "dictation/finish.hpp"
#include "dictation/state.hpp"
#include "support/fake_ports.hpp"
#include "support/replace.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::dictation {
namespace {

api::Bootstrap tagged(std::uint64_t epoch) {
  api::Bootstrap b;
  b.default_language = std::to_string(epoch);
  return b;
}

// Records fetched for an account keep arriving while the user signs out again and again: after
// each sign-out no record of an earlier account may ever be cached.
TEST(StateRace, NoRecordOfASignedOutAccountSurvivesTheSignOut) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  log::set_stdout(false);
  auto state = std::make_shared<AppState>();
  test::FakePorts shell;
  auto app = shell.app(state);

  std::atomic<bool> stop{false};
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 3; ++t)
    fetchers.emplace_back([&] {
      while (!stop) {
        auto epoch = state->account_epoch();  // noted when the fetch begins
        (void)state->effective_language();
        adopt_bootstrap(*app, tagged(epoch), epoch);
        std::this_thread::yield();
      }
    });

  int stale = 0;
  for (int i = 0; i < 3000; ++i) {
    state->advance_account_epoch();
    state->cached_bootstrap.set(std::nullopt);
    auto now = std::to_string(state->account_epoch());
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    auto cached = state->cached_bootstrap.get();
    if (cached && cached->default_language != now) ++stale;
  }
  stop = true;
  for (auto& f : fetchers) f.join();
  log::set_stdout(true);
  EXPECT_EQ(stale, 0);
}

// An older delivery's failure is being shown (its cue is playing) when a newer finish takes the
// bar, again and again: the failure shows only while its number is still the newest, so the bar
// never reads "error" after the newer finish's "idle".
TEST(StateRace, OnlyTheNewestGenerationActs) {
  log::set_stdout(false);
  AppStateOptions o;
  o.timings.error_display = std::chrono::nanoseconds(0);
  auto state = std::make_shared<AppState>(o);
  state->settings.with([](config::Settings& s) { s.sounds = true; });
  test::FakePorts shell;
  auto app = shell.app(state);
  std::atomic<bool> cue{false};
  test::Replace<CuePlayer> cues(cue_player(), [&cue](sounds::Sound s) {
    if (s == sounds::Sound::Error) cue = true;
  });
  int stale = 0;
  for (int round = 0; round < 3000; ++round) {
    shell.pages->emitted.clear();
    cue = false;
    const std::uint64_t id = ++state->generation;  // the older delivery's number
    std::thread newer([&] {
      while (!cue.load()) {
      }
      finish(app, false);  // nothing active: a newer number, "idle"
    });
    auto failing = fail(app, id, "old");
    rt::block_on(rt::Runtime::global().executor(), std::move(failing));
    newer.join();
    auto shown = shell.pages->payloads(kStateEvent);
    auto idle = std::find(shown.begin(), shown.end(), "{\"status\":\"idle\"}");
    if (std::find_if(idle, shown.end(), [](const std::string& p) {
          return p.find("\"error\"") != std::string::npos;
        }) != shown.end())
      ++stale;
  }
  shell.main->settle();
  log::set_stdout(true);
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace velmorin::dictation
