// The gesture recogniser: turns the hotkey's presses and releases into a hold (start after the
// hold threshold, end on release), a double tap, and a tap that counts only while a dictation
// is recording or starting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin::hotkey {

enum class Gesture { HoldStart, HoldEnd, DoubleTap, Tap };
enum class Press { Up, Undecided, Holding, Latched };

std::string_view name(Gesture g);
std::string_view name(Press p);

inline constexpr std::chrono::milliseconds kHoldThreshold{350};
inline constexpr std::uint64_t kDefaultDoubleTapMs = 400;

// How a recogniser tells time; tests replace these to drive it by hand.
struct RecognizerOptions {
  using Duration = std::chrono::steady_clock::duration;
  const Clock* clock = &Clock::system();
  Duration hold_threshold = kHoldThreshold;
  // Waits `delay` on the hold-timer thread and then runs `fire` there.
  std::function<void(Duration delay, UniqueFunction<void()> fire)> wait_then;
  // Starts the named detached hold-timer thread.
  std::function<Result<void>(std::string name, UniqueFunction<void()> body)> spawn;
};

class Recognizer : public std::enable_shared_from_this<Recognizer> {
 public:
  using Busy = std::function<bool()>;
  using Sink = std::function<void(Gesture)>;
  using Duration = std::chrono::steady_clock::duration;

  using Options = RecognizerOptions;

  // `busy` answers whether a dictation is active or starting; it is asked with the press state
  // locked and must take only short locks of its own. `sink` receives every gesture, in the
  // order the gestures happened, never with the press state locked.
  static std::shared_ptr<Recognizer> create(std::uint64_t double_tap_ms, Busy busy, Sink sink,
                                            Options options = {});

  // One press (`down`) or release of the hotkey, from the key tap's thread.
  void edge(bool down);
  // Another key went down while the hotkey is held, from the key tap's thread.
  void interrupt();

  // The body of the "velmorin-hold" thread of the press numbered `generation`.
  static void arm_hold_timer(std::shared_ptr<Recognizer> self, std::uint64_t generation,
                             Duration threshold);

  // The double-tap window; a new value takes effect at the next press.
  std::atomic<std::uint64_t> double_tap_ms;

  Press press() const;
  Duration hold_threshold() const { return options_.hold_threshold; }

  Recognizer(std::uint64_t double_tap_ms, Busy busy, Sink sink, Options options);

 private:
  using Instant = std::chrono::steady_clock::time_point;

  void on_press();
  void on_release();
  void hold_elapsed(std::uint64_t generation);
  // Calls the sink with every queued gesture, in queue order.
  void deliver();
  bool within_double_tap(Instant first, Instant now) const;

  mutable std::mutex m_;  // the press state and the queue of decided gestures
  std::optional<Instant> down_at_;
  std::optional<Instant> first_tap_;
  Press press_ = Press::Up;
  // Another key went down during this undecided press.
  bool chorded_ = false;
  std::deque<Gesture> outbox_;

  // Held while the sink runs, so that a gesture queued later never overtakes one queued
  // earlier; taken only without `m_` held.
  std::mutex deliver_m_;

  std::atomic<std::uint64_t> edge_generation_{0};
  Busy busy_;
  Sink sink_;
  Options options_;
};

}  // namespace velmorin::hotkey
