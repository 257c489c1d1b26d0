#include "support/watched_key_tap.hpp"

#include <chrono>

namespace velmorin::test {

namespace {

class Relay final : public os::TapHandler {
 public:
  Relay(os::TapHandler& inner, UniqueFunction<void()> asked)
      : inner_(inner), asked_(std::move(asked)) {}
  os::TapVerdict on_event(const os::KeyEvent& e) override { return inner_.on_event(e); }
  os::Swallow swallow() override {
    // Counted as it begins: an ask already under way when a test changes what is to be
    // swallowed may answer with what was wanted before, and its grab with it.
    asked_();
    return inner_.swallow();
  }

 private:
  os::TapHandler& inner_;
  UniqueFunction<void()> asked_;
};

}  // namespace

void WatchedKeyTap::run(os::TapHandler& handler) {
  Relay relay(handler, [this] {
    std::lock_guard lock(m_);
    ++asked_;
    cv_.notify_all();
  });
  inner_->run(relay);
  std::lock_guard lock(m_);
  returned_ = true;
  cv_.notify_all();
}

bool WatchedKeyTap::stop_and_wait() {
  inner_->stop();
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return returned_; });
}

bool WatchedKeyTap::wait_grabs() {
  std::unique_lock lock(m_);
  long target = asked_ + 2;
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_ >= target; });
}

os::KeyTapFactory watched_x_tap(rt::OneshotSender<std::shared_ptr<WatchedKeyTap>> made) {
  return [made = std::move(made)]() mutable -> Result<std::shared_ptr<os::KeyTap>> {
    auto tap = VTRY(os::create_key_tap());
    auto watched = std::make_shared<WatchedKeyTap>(std::move(tap));
    made.send(watched);
    return std::shared_ptr<os::KeyTap>(watched);
  };
}

}  // namespace velmorin::test
