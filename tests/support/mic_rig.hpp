// The engine's microphone readiness over a fake audio host: two microphones, "fake:desk" (the
// default) and "fake:lapel", an AppState whose deadlines run on a clock moved by hand while its
// threads are real, and a thread starter that counts and can refuse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "dictation/state.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_ports.hpp"
#include "support/test_app.hpp"

namespace velmorin::test {

struct Threads {
  std::mutex m;
  std::vector<std::string> started;
  std::set<std::string> refused;  // names that cannot be started
  std::size_t running = 0;        // started and not yet ended
  std::size_t count(const std::string& name) {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (const auto& s : started) n += s == name;
    return n;
  }
};

struct MicRig {
  explicit MicRig(dictation::Timings timings = quick(), bool record_cues = false)
      : built(options(timings, record_cues)) {
    desk = host->add({.name = "desk", .description = "Desk microphone"});
    lapel = host->add({.name = "lapel", .description = "Lapel microphone"});
    host->set_default_input("desk");
    state->settings.with([](config::Settings& s) { s.onboarding_complete = true; });
  }
  ~MicRig() {
    // The engine's threads end once they find nothing to do: a prepare thread may still store
    // what it opened, and a warm thread (which does not hold the application) may still be
    // opening a device whose capture it then closes.
    auto empty = [this] {
      state->warm.with([](std::optional<dictation::Warm>& w) { w.reset(); });
      state->ready.with([](std::optional<dictation::Ready>& r) { r.reset(); });
    };
    eventually([&] {
      empty();
      return app.use_count() == 1 && running() == 0;
    });
    empty();
    eventually([&] { return all_closed(); });
  }

  std::size_t running() const {
    std::lock_guard lock(threads->m);
    return threads->running;
  }

  bool all_closed() const {
    for (const auto& d : {desk, lapel})
      for (const auto& s : d->streams())
        if (!s->closed()) return false;
    return true;
  }

  TestAppOptions options(dictation::Timings timings, bool record_cues) {
    TestAppOptions o;
    o.record_cues = record_cues;
    o.state.clock = &clock;
    o.state.timings = timings;
    o.state.spawn = [t = threads](std::string name, UniqueFunction<void()> body) -> Result<void> {
      {
        std::lock_guard lock(t->m);
        if (t->refused.count(name))
          return Error("could not start thread '" + name + "': Resource temporarily unavailable");
        t->started.push_back(name);
        ++t->running;
      }
      auto started = spawn_thread(std::move(name), [t, body = std::move(body)]() mutable {
        body();
        body = {};  // what the thread held (a capture, say) goes before it counts as ended
        std::lock_guard lock(t->m);
        --t->running;
      });
      if (!started) {
        std::lock_guard lock(t->m);
        --t->running;
      }
      return started;
    };
    return o;
  }

  static dictation::Timings quick() {
    dictation::Timings t;
    t.reaper_period = std::chrono::milliseconds(2);
    t.claim_wait = std::chrono::seconds(5);
    return t;
  }

  void choose(std::optional<std::string> id) {
    state->settings.with([&](config::Settings& s) {
      if (id)
        s.microphone = config::Microphone{*id, *id};
      else
        s.microphone.reset();
    });
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  InstalledHost installed{host};
  std::shared_ptr<FakeDevice> desk, lapel;
  ManualClock clock;
  std::shared_ptr<Threads> threads = std::make_shared<Threads>();
  TestApp built;
  std::shared_ptr<dictation::AppState>& state = built.state;
  FakePorts& shell = built.shell;
  dictation::AppHandle& app = built.app;
};

}  // namespace velmorin::test
