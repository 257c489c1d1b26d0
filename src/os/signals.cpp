#include "os/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/thread.hpp"

namespace velmorin::os {

namespace {

int g_pipe[2] = {-1, -1};

struct Handler {
  std::mutex m;
  std::function<void(int)> f;
};
Handler& handler() {
  static Handler* h = new Handler();  // lives through exit
  return *h;
}

extern "C" void on_signal_raw(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

void wait_for_signals() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> f;
    {
      std::lock_guard lock(handler().m);
      f = handler().f;
    }
    if (f) f(b);
  }
}

// Whether the signals are held; why not, when the pipe could not be made.
const Result<void>& held() {
  static const Result<void> installed = []() -> Result<void> {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
      return Error(std::string("creating the signal pipe: ") + std::strerror(errno));
    // A full pipe only drops repeats of a request already on its way; a signal that comes before
    // anyone reads waits in the pipe.
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_signal_raw;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return ok();
  }();
  return installed;
}

}  // namespace

void hold_exit_signals() { (void)held(); }

Result<void> on_exit_signals(std::function<void(int)> on_signal) {
  {
    std::lock_guard lock(handler().m);
    handler().f = std::move(on_signal);
  }
  if (!held()) return held();
  static const Result<void> reading = []() -> Result<void> {
    auto t = spawn_thread("velmorin-signals", wait_for_signals);
    if (!t) return std::move(t).error();
    return ok();
  }();
  return reading;
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace velmorin::os
