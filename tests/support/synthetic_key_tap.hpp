// A keyboard tap driven by the test: raw presses and releases, by macOS key code, go through the
// layer's own key tracking (`os::KeyState`) to the handler, on the thread that runs the tap,
// and each call waits for the handler's answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "os/key_tap.hpp"

namespace velmorin::test {

class SyntheticKeyTap final : public os::KeyTap {
 public:
  struct Outcome {
    std::optional<os::KeyEvent> event;      // what the handler was given (none: a repeat)
    std::optional<os::TapVerdict> verdict;  // its answer
    os::Swallow swallow;                    // what it wants swallowed afterwards
  };

  Outcome press(std::uint32_t code);
  Outcome release(std::uint32_t code);
  // The system disabling the tap (a time-out notification).
  Outcome disable();
  // Asks the handler which keys it wants swallowed now.
  os::Swallow swallowing();

  // Whether `run` has begun, waiting up to a few seconds for it.
  bool wait_running();
  int enables() const;

  Result<void> attach() override;
  void run(os::TapHandler& handler) override;
  void enable() override;
  void stop() override;

  bool fail_attach = false;

 private:
  struct Request {
    enum Kind { Key, Disable, Ask } kind;
    std::uint32_t code = 0;
    bool down = false;
    std::optional<Outcome> done;
  };
  Outcome submit(Request r);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  bool running_ = false;
  bool stopped_ = false;
  int enables_ = 0;
  os::KeyState keys_;
};

// A factory handing out `tap` (or failing, as a tap that cannot be created does).
os::KeyTapFactory tap_factory(std::shared_ptr<SyntheticKeyTap> tap);
os::KeyTapFactory failing_tap_factory();

}  // namespace velmorin::test
