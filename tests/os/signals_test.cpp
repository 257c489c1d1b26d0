/*
 * Sends real signals to the test process, then forks a child that calls exit_now and judges it
 * from its pipe output and exit status.
 */
#include "os/signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmorin::os {
namespace {

using namespace std::chrono_literals;

TEST(Signals, TermAndIntReachTheCallbackOffTheHandler) {
  std::atomic<int> last{0};
  std::atomic<int> count{0};
  ASSERT_TRUE(on_exit_signals([&](int s) {
    // Stored before the count rises, so once the polling loop sees the new count, last already
    // holds this signal.
    last = s;
    ++count;
  }));
  for (int s : {SIGTERM, SIGINT}) {
    int before = count;
    ::kill(::getpid(), s);
    for (int i = 0; i < 500 && count == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count, before + 1);
    EXPECT_EQ(last, s);
  }
  // The first callback refers to this test's locals, so another is registered before they go out
  // of scope.
  ASSERT_TRUE(on_exit_signals([](int) {}));
}

// A destructor that would run at a normal exit; it must not under exit_now.
struct Noisy {
  int fd = -1;
  ~Noisy() {
    if (fd >= 0) (void)!::write(fd, "destructor", 10);
  }
};

TEST(Signals, ExitNowFlushesOutputAndRunsNoStaticDestructor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], 1);
    // Static, so a normal exit would run its destructor and add "destructor" to the pipe after
    // "buffered".
    static Noisy noisy;
    noisy.fd = fds[1];
    std::thread([] { for (;;) std::this_thread::sleep_for(1s); }).detach();
    std::fputs("buffered", stdout);  // no line break: still in the buffer
    exit_now(7);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the child has ended.
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(out, "buffered");
}

}  // namespace
}  // namespace velmorin::os
