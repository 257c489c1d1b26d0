/*
 * Turns device buffers into mono 16 kHz frames and hands them to the shared Sink. feed averages
 * each group of channels into one value, push averages those values over time into output samples,
 * and emit sends a full or flushed frame either to the consumer or into the PreRoll ring. The
 * decimator's state and the unfinished frame persist between buffers, so buffer sizes need not
 * match frame sizes.
 */
#include "audio/tap.hpp"

#include <algorithm>
#include <cmath>

namespace velmorin::audio {

void PreRoll::append(std::span<const std::int16_t> samples) {
  const std::size_t cap = buf_.size();
  if (cap == 0) return;
  if (samples.size() >= cap) {
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(cap), samples.end(), buf_.begin());
    head_ = 0;
    size_ = cap;
    return;
  }
  // The write position follows the newest sample and may wrap. With capacity 10, head 0 and size
  // 8, five samples fill slots 8 and 9, then 0 to 2; the size would be 13, so the head moves to 3
  // and the three oldest are gone.
  std::size_t tail = (head_ + size_) % cap;
  std::size_t first = std::min(samples.size(), cap - tail);
  std::copy_n(samples.begin(), first, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), buf_.begin());
  size_ += samples.size();
  if (size_ > cap) {
    head_ = (head_ + (size_ - cap)) % cap;
    size_ = cap;
  }
}

std::vector<std::int16_t> PreRoll::take() {
  std::vector<std::int16_t> out;
  out.reserve(size_);
  const std::size_t cap = buf_.size();
  // The contents are at most two runs: with capacity 10, head 3 and size 10, slots 3 to 9 come
  // first, then 0 to 2.
  std::size_t first = std::min(size_, cap - head_);
  out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(head_),
             buf_.begin() + static_cast<std::ptrdiff_t>(head_ + first));
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size_ - first));
  head_ = 0;
  size_ = 0;
  return out;
}

Tap::Tap(std::uint32_t sample_rate, std::shared_ptr<Sink> sink, std::shared_ptr<std::atomic<bool>> flush)
    : sink_(std::move(sink)),
      flush_(std::move(flush)),
      step_(static_cast<double>(kOutputRate) / static_cast<double>(sample_rate == 0 ? 1 : sample_rate)) {
  out_.reserve(kFrameSamples);
}

namespace {
// The lowest 16-bit value lands slightly below -1; push clamps the average.
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
inline float to_float(std::uint16_t s) { return static_cast<float>(s) / 65535.0f * 2.0f - 1.0f; }
inline float to_float(float s) { return s; }
}  // namespace

inline void Tap::push(State& s, float x) {
  s.energy += static_cast<double>(x * x);
  ++s.energy_count;
  ++s.count;
  s.phase += step_;
  s.sum += static_cast<double>(x);
  if (s.phase >= 1.0) {
    // The remainder is kept so that the rate holds over time. At 44,100 Hz the step is about
    // 0.363, so an output sample averages three inputs, or at times two.
    s.phase -= 1.0;
    double v = std::clamp(s.sum / s.count, -1.0, 1.0) * 32767.0;
    v = std::clamp(v, -32768.0, 32767.0);
    out_.push_back(static_cast<std::int16_t>(v));
    s.sum = 0.0;
    s.count = 0;
    if (out_.size() >= kFrameSamples) {
      // emit reads and resets the energy in state_, so the working copy is written back before the
      // call and read again after it.
      state_ = s;
      emit();
      s = state_;
    }
  }
}

void Tap::emit() {
  // The energy is not reset here, so inputs that made no output sample yet count towards the next
  // frame's level.
  if (out_.empty()) return;
  const double count = state_.energy_count == 0 ? 1.0 : static_cast<double>(state_.energy_count);
  Frame frame{std::move(out_), static_cast<float>(std::sqrt(state_.energy / count))};
  state_.energy = 0.0;
  state_.energy_count = 0;
  out_ = {};
  std::lock_guard lock(sink_->m);
  if (auto* f = std::get_if<Sink::Forwarding>(&sink_->state)) {
    out_.reserve(kFrameSamples);
    // The consumer runs under the sink's lock and must not call adopt. It takes the sample buffer
    // with it, hence the new reservation above.
    f->consumer(std::move(frame));
  } else {
    std::get<Sink::Buffering>(sink_->state).queue.append(frame.samples);
    // The queue copied the samples: the buffer serves again.
    out_ = std::move(frame.samples);
    out_.clear();
  }
}

template <class T>
void Tap::feed_any(std::span<const T> buffer, std::size_t channels) {
  if (channels == 0) channels = 1;
  const float divisor = static_cast<float>(channels);
  const std::size_t n = buffer.size();
  State s = state_;
  if (channels == 1) {
    for (std::size_t i = 0; i < n; ++i) push(s, to_float(buffer[i]));
  } else {
    for (std::size_t i = 0; i < n; i += channels) {
      const std::size_t end = std::min(i + channels, n);
      float sum = 0.0f;
      for (std::size_t j = i; j < end; ++j) sum += to_float(buffer[j]);
      push(s, sum / divisor);
    }
  }
  state_ = s;
  // This follows the write-back because emit reads state_. Clearing the flag last means that a
  // caller who sees it cleared knows the partial frame has been delivered.
  if (flush_->load(std::memory_order_acquire)) {
    emit();
    flush_->store(false, std::memory_order_release);
  }
}

void Tap::feed(std::span<const std::int16_t> b, std::size_t c) { feed_any(b, c); }
void Tap::feed(std::span<const std::uint16_t> b, std::size_t c) { feed_any(b, c); }
void Tap::feed(std::span<const float> b, std::size_t c) { feed_any(b, c); }

}  // namespace velmorin::audio
