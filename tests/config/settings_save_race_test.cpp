// Saves from several threads: each changes the shared settings and saves a snapshot. Saves must
// run one at a time in the order of their snapshots, so the file ends holding the newest.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/file.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::config {
namespace {

TEST(SettingsSave, ConcurrentSavesLandInSnapshotOrder) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  auto file = path();
  ASSERT_TRUE(file);

  std::mutex lock;
  Settings shared;
  std::uint64_t revision = 0;
  std::string last_written;  // the text of the snapshot taken before
  std::atomic<int> overtaken{0}, failures{0};
  constexpr int kThreads = 6;
  constexpr int kSaves = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        {
          std::lock_guard g(lock);
          shared.hotkey.double_tap_ms = ++revision;
          shared.language = "thread-" + std::to_string(t);
        }
        auto r = save_from([&] {
          std::lock_guard g(lock);
          // The snapshot before this one must already be on disk.
          if (test::read_file(*file) != last_written) ++overtaken;
          last_written = to_text(shared);
          return shared;
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overtaken.load(), 0);
  EXPECT_EQ(load(), shared);
  EXPECT_EQ(load().hotkey.double_tap_ms, std::uint64_t{kThreads * kSaves});
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file->parent_path()))
    ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace velmorin::config
