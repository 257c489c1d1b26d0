// A keyboard tap wrapped so that a test knows when the keys it wants withheld are withheld: the
// tap places its grabs right after it asks which keys to swallow, and begins no new ask before
// they are placed, so once it has begun asking twice more after a change, the grabs of that
// change are in place (the first may have read what was wanted before the change).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/channel.hpp"
#include "os/key_tap.hpp"

namespace velmorin::test {

class WatchedKeyTap final : public os::KeyTap {
 public:
  explicit WatchedKeyTap(std::shared_ptr<os::KeyTap> inner) : inner_(std::move(inner)) {}

  Result<void> attach() override { return inner_->attach(); }
  void enable() override { inner_->enable(); }
  void stop() override { inner_->stop(); }
  void run(os::TapHandler& handler) override;

  // Waits (a few seconds at most) until what the handler wants swallowed now is in force.
  bool wait_grabs();
  // Stops the tap and waits (a few seconds at most) until its loop has returned.
  bool stop_and_wait();

 private:
  std::shared_ptr<os::KeyTap> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  long asked_ = 0;
  bool returned_ = false;
};

// A factory that makes the X tap, wraps it, and sends the wrapper to the test too (nothing when
// the tap cannot be made).
os::KeyTapFactory watched_x_tap(rt::OneshotSender<std::shared_ptr<WatchedKeyTap>> made);

}  // namespace velmorin::test
