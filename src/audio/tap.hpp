// The converter between a microphone's buffers and 16 kHz frames: down-mix to mono, a box
// average down to 16 kHz, frames of 1,024 samples with their RMS level, and the sink that
// either keeps the last 1.5 s as pre-roll or forwards every frame to the dictation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "base/function.hpp"

namespace velmorin::audio {

inline constexpr std::uint32_t kOutputRate = 16'000;
inline constexpr std::size_t kFrameSamples = 1'024;
inline constexpr std::size_t kPreRollSamples = 24'000;  // 1.5 s

// One block of capture: 16 kHz mono; 1,024 samples, fewer for a flushed partial frame, never
// empty. `level` is the RMS of the mono input since the frame before.
struct Frame {
  std::vector<std::int16_t> samples;
  float level = 0.0f;
};

using FrameSink = UniqueFunction<void(Frame)>;
using PreRollSink = UniqueFunction<void(std::vector<std::int16_t>)>;

// The last `capacity` samples, in a buffer allocated once; trimming moves the head only.
class PreRoll {
 public:
  PreRoll() : PreRoll(kPreRollSamples) {}
  explicit PreRoll(std::size_t capacity) : buf_(capacity) {}
  void append(std::span<const std::int16_t> samples);
  // The contents in time order; leaves the queue empty.
  std::vector<std::int16_t> take();
  std::size_t size() const { return size_; }

 private:
  std::vector<std::int16_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Where frames go, shared by the stream's callback and the capture's owner under one mutex.
struct Sink {
  struct Buffering {
    PreRoll queue;
  };
  struct Forwarding {
    FrameSink consumer;
  };
  std::mutex m;
  std::variant<Buffering, Forwarding> state{Buffering{}};
};

class Tap {
 public:
  // A rate of 0 counts as 1.
  Tap(std::uint32_t sample_rate, std::shared_ptr<Sink> sink, std::shared_ptr<std::atomic<bool>> flush);

  // One buffer of interleaved samples from the device: groups of `channels` samples become
  // one mono value each (the last group may be shorter); then, when a flush was asked for, the
  // partial frame goes out and only after that the flag is cleared.
  void feed(std::span<const std::int16_t> buffer, std::size_t channels);
  void feed(std::span<const std::uint16_t> buffer, std::size_t channels);
  void feed(std::span<const float> buffer, std::size_t channels);

 private:
  // The decimator's running state; a buffer works on a copy of it held in registers.
  struct State {
    double phase = 0.0;
    double sum = 0.0;           // of the inputs of the output sample being made
    std::uint32_t count = 0;    // of those inputs
    double energy = 0.0;        // sum of squared inputs since the last frame
    std::uint32_t energy_count = 0;
  };

  template <class T>
  void feed_any(std::span<const T> buffer, std::size_t channels);
  void push(State& s, float x);
  void emit();

  std::vector<std::int16_t> out_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<bool>> flush_;
  double step_;
  State state_;
};

}  // namespace velmorin::audio
