#include "os/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmorin::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Heard {
  std::mutex m;
  std::vector<Relaunch> asks;
  std::vector<Relaunch> list() {
    std::lock_guard lock(m);
    return asks;
  }
};

TEST(Instance, ALaterLaunchHandsItsRequestToTheFirstAndTheFirstHearsEach) {
  test::TempDir dir;
  auto first = Instance::claim(dir.path(), "app", {});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->first());
  Heard heard;
  ASSERT_TRUE(first->listen([&](Relaunch r) {
    std::lock_guard lock(heard.m);
    heard.asks.push_back(r);
  }));

  for (bool dictate : {false, true}) {
    auto later = Instance::claim(dir.path(), "app", {dictate});
    ASSERT_TRUE(later) << later.error().chain();
    EXPECT_FALSE(later->first());
  }
  // Each was answered only after it was heard.
  EXPECT_EQ(heard.list(), (std::vector<Relaunch>{{false}, {true}}));
  EXPECT_EQ(fs::status(dir.path() / "app.socket").permissions() & fs::perms::others_all,
            fs::perms::none);
}

TEST(Instance, TheLockGoesWithTheFirstAndAStaleSocketIsNoHolder) {
  test::TempDir dir;
  {
    auto first = Instance::claim(dir.path(), "app", {});
    ASSERT_TRUE(first && first->first());
  }
  // An instance that died leaves its socket behind; nobody holds the lock.
  test::write_file(dir.path() / "app.socket", "");
  auto next = Instance::claim(dir.path(), "app", {});
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(next->first());
}

TEST(Instance, AHolderThatNeverAnswersIsAnErrorAfterTheWait) {
  test::TempDir dir;
  int fd = ::open((dir.path() / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = Instance::claim(dir.path(), "app", {}, 200ms);
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The holder ends while a later launch waits: the later one becomes the first.
  ::close(fd);
  auto after = Instance::claim(dir.path(), "app", {}, 200ms);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->first());
}

TEST(Instance, RuntimeFolderIsTheDesktopsOrAPrivateOneOfOurOwn) {
  test::TempDir dir;
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(runtime_dir("com.velmorin.test").value_or(""), dir.path());
  }
  test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  auto own = fs::path("/tmp") / ("com.velmorin.test-" + std::to_string(::getuid()));
  fs::remove_all(own);
  auto made = runtime_dir("com.velmorin.test");
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(*made, own);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opened to others (a folder another user may have planted): refused.
  ::chmod(own.c_str(), 0777);
  EXPECT_FALSE(runtime_dir("com.velmorin.test"));
  fs::remove_all(own);
}

}  // namespace
}  // namespace velmorin::os
