#include "os/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <atomic>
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

// A peer that connects and then says nothing, or drips its request a byte at a time.
int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(Instance, NoPeerHoldsUpAnotherNorKeepsTheFirstBeyondItsTime) {
  test::TempDir dir;
  auto first = Instance::claim(dir.path(), "app", {});
  ASSERT_TRUE(first && first->first());
  Heard heard;
  ASSERT_TRUE(first->listen([&](Relaunch r) {
    std::lock_guard lock(heard.m);
    heard.asks.push_back(r);
  }));
  // More silent peers than are heard at once, and one that sends a byte of a never-ending line
  // well within each per-read time-out.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(connect_to(dir.path() / "app.socket"));
  const int dripping = connect_to(dir.path() / "app.socket");
  std::atomic<bool> cut{false};
  std::thread drip([&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (::send(dripping, "r", 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(300ms);
    }
  });

  // A real later launch is heard meanwhile, within its own wait.
  auto later = Instance::claim(dir.path(), "app", {true}, 1500ms);
  EXPECT_TRUE(later && !later->first()) << (later ? "" : later.error().chain());
  EXPECT_EQ(heard.list(), (std::vector<Relaunch>{{true}}));
  drip.join();
  EXPECT_TRUE(cut) << "the dripping peer kept its connection for 10s";
  ::close(dripping);
  for (int fd : silent) ::close(fd);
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
  const std::string uid = std::to_string(::getuid());
  const RuntimeRoots roots{dir.path() / "run-user", dir.path() / "tmp"};
  const auto session = roots.per_user / uid;
  const auto own = roots.fallback / ("com.velmorin.test-" + uid);
  fs::create_directories(roots.fallback);
  fs::create_directories(dir.path() / "elsewhere");
  // How the login manager's folder of the user is found.
  enum class Session { Private, Missing, OpenToOthers, Link };
  struct Row {
    const char* name;
    std::optional<std::string> env;
    Session session;
    fs::path expected;
  };
  const Row rows[] = {
      {"named by the environment", (dir.path() / "elsewhere").string(), Session::Private, dir.path() / "elsewhere"},
      // A launch from a terminal or a job finds the instance the desktop started.
      {"unset, the session's folder", std::nullopt, Session::Private, session},
      {"relative counts as unset", std::string("run"), Session::Private, session},
      {"empty counts as unset", std::string(), Session::Private, session},
      {"no session folder", std::nullopt, Session::Missing, own},
      {"a session folder others may write in", std::nullopt, Session::OpenToOthers, own},
      {"a link in place of the session folder", std::nullopt, Session::Link, own},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(roots.per_user);
    fs::create_directories(roots.per_user);
    if (row.session == Session::Link) {
      fs::create_symlink(dir.path() / "elsewhere", session);
    } else if (row.session != Session::Missing) {
      fs::create_directory(session);
      ::chmod(session.c_str(), row.session == Session::OpenToOthers ? 0777 : 0700);
    }
    test::ScopedEnv env("XDG_RUNTIME_DIR", row.env);
    auto got = runtime_dir("com.velmorin.test", roots);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, row.expected);
  }
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  // Our own folder opened to others (one another user may have planted): refused.
  test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  fs::remove_all(roots.per_user);
  ::chmod(own.c_str(), 0777);
  EXPECT_FALSE(runtime_dir("com.velmorin.test", roots));
}

}  // namespace
}  // namespace velmorin::os
