// Feeds the private audio server's pipe microphone ($VELMORIN_TEST_MIC_FIFO: 48 kHz stereo
// signed 16-bit). The pipe source only produces audio while something writes to it, so the
// feeder writes what it is given as fast as the server reads it and, in between, silence at
// the real rate, until it is dropped. The server reads the pipe only while someone records
// from it: silence that does not fit is dropped, and nothing waits for a pipe that is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace velmorin::test {

inline constexpr std::uint32_t kMicRate = 48'000;

// Interleaved stereo 48 kHz samples.
using StereoAudio = std::vector<std::int16_t>;

StereoAudio tone(double seconds, double hz, double amplitude);
StereoAudio silence(double seconds);
// `text` spoken by espeak-ng, converted by sox.
Result<StereoAudio> speech(const std::string& text);

class MicFeeder {
 public:
  static Result<std::unique_ptr<MicFeeder>> open();
  ~MicFeeder();
  MicFeeder(const MicFeeder&) = delete;
  MicFeeder& operator=(const MicFeeder&) = delete;

  // Queues `audio` to be written after what is queued already.
  void play(StereoAudio audio);
  // Blocks until everything queued has been written, then until `then_silence` seconds of
  // silence have followed it; false when that took longer than `limit`.
  [[nodiscard]] bool wait_written(double then_silence = 0.0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  explicit MicFeeder(int fd);
  void run();

  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<StereoAudio> queue_;
  bool writing_ = false;
  bool stop_ = false;
  std::uint64_t silence_frames_ = 0;  // silence written since the queue last ran dry
  std::thread thread_;
};

}  // namespace velmorin::test
