#include "hotkey/recognizer.hpp"

#include <limits>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace velmorin::hotkey {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::hotkey";

void sleep_then(Recognizer::Duration delay, UniqueFunction<void()> fire) {
  std::this_thread::sleep_for(delay);
  fire();
}

}  // namespace

std::string_view name(Gesture g) {
  switch (g) {
    case Gesture::HoldStart: return "HoldStart";
    case Gesture::HoldEnd: return "HoldEnd";
    case Gesture::DoubleTap: return "DoubleTap";
    case Gesture::Tap: return "Tap";
  }
  return "?";
}

std::string_view name(Press p) {
  switch (p) {
    case Press::Up: return "Up";
    case Press::Undecided: return "Undecided";
    case Press::Holding: return "Holding";
    case Press::Latched: return "Latched";
  }
  return "?";
}

Recognizer::Recognizer(std::uint64_t window_ms, Busy busy, Sink sink, Options options)
    : double_tap_ms(window_ms),
      busy_(std::move(busy)),
      sink_(std::move(sink)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = &Clock::system();
  if (!options_.wait_then) options_.wait_then = sleep_then;
  if (!options_.spawn) options_.spawn = spawn_thread;
}

std::shared_ptr<Recognizer> Recognizer::create(std::uint64_t window_ms, Busy busy, Sink sink,
                                               Options options) {
  return std::make_shared<Recognizer>(window_ms, std::move(busy), std::move(sink),
                                      std::move(options));
}

Press Recognizer::press() const {
  std::lock_guard lock(m_);
  return press_;
}

void Recognizer::edge(bool down) {
  if (down)
    on_press();
  else
    on_release();
}

void Recognizer::interrupt() {
  std::lock_guard lock(m_);
  if (press_ != Press::Undecided || chorded_) return;
  // The hotkey is a shortcut's modifier here (Right Control with C): the hold timer ends, and
  // the release will neither tap nor open a double tap.
  chorded_ = true;
  ++edge_generation_;
  first_tap_.reset();
  log::info(kTarget, "hotkey press: another key went down, so this press is a shortcut");
}

bool Recognizer::within_double_tap(Instant first, Instant now) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - first);
  if (elapsed.count() < 0) return true;
  // The window comes from the account: a value too large for a duration is simply "always".
  std::uint64_t ms = double_tap_ms.load();
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (ms >= kMaxMs) return true;
  return elapsed <= std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void Recognizer::on_press() {
  Instant now = options_.clock->steady();
  std::uint64_t generation = 0;
  bool second = false;
  {
    std::lock_guard lock(m_);
    if (press_ != Press::Up) return;  // a key repeat or a duplicate press
    second = first_tap_ && within_double_tap(*first_tap_, now);
    log::info(kTarget, "hotkey press: second tap {}", second);
    down_at_ = now;
    chorded_ = false;
    generation = ++edge_generation_;
    if (second) {
      first_tap_.reset();
      press_ = Press::Latched;
      outbox_.push_back(Gesture::DoubleTap);
    } else {
      press_ = Press::Undecided;
    }
  }
  if (second) {
    deliver();
    return;
  }
  auto self = shared_from_this();
  auto threshold = options_.hold_threshold;
  auto started = options_.spawn("velmorin-hold", [self, generation, threshold]() mutable {
    arm_hold_timer(std::move(self), generation, threshold);
  });
  // The press can then only end as a tap or open a double tap.
  if (!started) log::error(kTarget, "could not arm the hold timer: {}", started.error().chain());
}

void Recognizer::arm_hold_timer(std::shared_ptr<Recognizer> self, std::uint64_t generation,
                                Duration threshold) {
  auto* r = self.get();
  r->options_.wait_then(threshold, [self = std::move(self), generation] {
    self->hold_elapsed(generation);
  });
}

void Recognizer::hold_elapsed(std::uint64_t generation) {
  if (edge_generation_.load() != generation) return;  // released or pressed again meanwhile
  {
    std::lock_guard lock(m_);
    if (press_ != Press::Undecided) return;
    press_ = Press::Holding;
    first_tap_.reset();
    outbox_.push_back(Gesture::HoldStart);
  }
  deliver();
}

void Recognizer::on_release() {
  {
    std::lock_guard lock(m_);
    Press was = press_;
    press_ = Press::Up;
    auto down_at = down_at_;
    down_at_.reset();
    ++edge_generation_;
    bool recording = busy_ ? busy_() : false;
    log::info(kTarget, "hotkey release: was {}, recording {}", name(was), recording);
    first_tap_.reset();
    const bool chorded = std::exchange(chorded_, false);
    switch (was) {
      case Press::Undecided:
        if (chorded) break;
        if (recording)
          outbox_.push_back(Gesture::Tap);
        else
          first_tap_ = down_at;  // a double tap is now possible
        break;
      case Press::Holding:
        outbox_.push_back(Gesture::HoldEnd);
        break;
      case Press::Latched:
      case Press::Up:
        break;
    }
  }
  deliver();
}

void Recognizer::deliver() {
  // Gestures are queued in the order they were decided, under the press-state lock; whoever
  // delivers takes them all in that order, so a release on the tap's thread can never report
  // HoldEnd before the timer thread has reported its HoldStart.
  std::lock_guard order(deliver_m_);
  for (;;) {
    std::optional<Gesture> next;
    {
      std::lock_guard lock(m_);
      if (outbox_.empty()) return;
      next = outbox_.front();
      outbox_.pop_front();
    }
    if (sink_) sink_(*next);
  }
}

}  // namespace velmorin::hotkey
