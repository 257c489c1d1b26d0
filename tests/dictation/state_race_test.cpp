#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "support/fake_shell.hpp"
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
  test::FakeShell shell;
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

// Starts and finishes from several threads each take their own number; late work acts only
// while its number is the newest, so of all the numbers handed out only the last one acts.
TEST(StateRace, OnlyTheNewestGenerationActs) {
  AppState state;
  std::set<std::uint64_t> numbers;
  std::vector<std::uint64_t> mine[4];
  std::vector<std::thread> threads;
  for (auto& list : mine)
    threads.emplace_back([&state, &list] {
      for (int i = 0; i < 2000; ++i) list.push_back(++state.generation);
    });
  for (auto& t : threads) t.join();
  for (auto& list : mine) numbers.insert(list.begin(), list.end());
  EXPECT_EQ(numbers.size(), 8000u);  // every start and finish got a number of its own

  std::atomic<int> acted{0};
  threads.clear();
  for (auto& list : mine)
    threads.emplace_back([&] {
      for (auto id : list)
        if (state.generation.load() == id) ++acted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(acted.load(), 1);
}

}  // namespace
}  // namespace velmorin::dictation
