/*
 * Makes 16-bit stereo audio (tones, silence, synthesised speech) and feeds it to a named pipe as a
 * microphone would. One thread does the writing: it sends queued audio as fast as the pipe takes
 * it, and otherwise silence at the real rate. `play` and `wait_written` meet that thread through
 * the queue, the flags and the silence count under `m_`, with `cv_` announcing changes. A failed
 * write sets `stop_`, which ends the thread and makes later waits return false.
 */
#include "support/mic_feeder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

namespace velmorin::test {

namespace {

// Silence goes out in pieces this long, at the real rate.
constexpr std::chrono::milliseconds kSilencePiece{10};
// How often a writer waiting for room in the pipe looks whether it should stop.
constexpr int kPollMs = 20;

enum class Wrote { All, Full, Failed };

// Writes what fits without waiting (a piece is never cut: the pipe takes it whole or not).
Wrote write_some(int fd, const std::int16_t* data, std::size_t bytes) {
  for (;;) {
    ssize_t n = ::write(fd, data, bytes);
    // A pipe takes a write of up to PIPE_BUF bytes whole or not at all. A longer piece could be
    // cut, and a short count is treated as a failure.
    if (n >= 0) return static_cast<std::size_t>(n) == bytes ? Wrote::All : Wrote::Failed;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? Wrote::Full : Wrote::Failed;
  }
}

}  // namespace

StereoAudio tone(double seconds, double hz, double amplitude) {
  auto frames = static_cast<std::size_t>(std::lround(seconds * kMicRate));
  StereoAudio out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kMicRate);
    // One sample goes to both channels. Full scale is 1.0, so an amplitude of 0.5 peaks at 16384;
    // above 1.0 the peaks no longer fit 16 bits.
    out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(std::lround(v * 32767.0));
  }
  return out;
}

StereoAudio silence(double seconds) {
  return StereoAudio(static_cast<std::size_t>(std::lround(seconds * kMicRate)) * 2, 0);
}

Result<StereoAudio> speech(const std::string& text) {
  char dir_template[] = "/tmp/velmorin-speech.XXXXXX";
  if (!::mkdtemp(dir_template)) return Error("could not make a folder for the speech");
  std::filesystem::path dir(dir_template);
  auto text_file = dir / "text.txt";
  auto raw_file = dir / "speech.raw";
  {
    std::ofstream out(text_file);
    out << text;
  }
  // The text travels in a file, never through the shell.
  std::string cmd = fmt::format(
      "espeak-ng --stdout -f '{}' | sox -q -t wav - -t raw -r 48000 -c 2 -b 16 -e signed-integer -L '{}'",
      text_file.string(), raw_file.string());
  int rc = std::system(cmd.c_str());
  StereoAudio audio;
  if (rc == 0) {
    std::ifstream in(raw_file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    audio.resize(bytes.size() / 2);
    std::memcpy(audio.data(), bytes.data(), audio.size() * 2);
  }
  std::filesystem::remove_all(dir);
  // The pipeline's status is that of sox alone, so an empty result is checked as well.
  if (rc != 0 || audio.empty()) return Error("espeak-ng and sox made no speech");
  return audio;
}

Result<std::unique_ptr<MicFeeder>> MicFeeder::open() {
  const char* path = std::getenv("VELMORIN_TEST_MIC_FIFO");
  if (!path || !*path) return Error("VELMORIN_TEST_MIC_FIFO is not set: start the peers first");
  // Opened without blocking, this fails with ENXIO while no process has the pipe open for reading,
  // and later writes report a full pipe instead of waiting.
  int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("could not open the microphone pipe: {}", std::strerror(errno)));
  return std::unique_ptr<MicFeeder>(new MicFeeder(fd));
}

MicFeeder::MicFeeder(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }

MicFeeder::~MicFeeder() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the descriptor is closed, so the thread never writes to a closed one.
  thread_.join();
  ::close(fd_);
}

void MicFeeder::play(StereoAudio audio) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(audio));
  }
  cv_.notify_all();
}

bool MicFeeder::wait_written(double then_silence, std::chrono::milliseconds limit) {
  auto frames = static_cast<std::uint64_t>(then_silence * kMicRate);
  std::unique_lock lock(m_);
  // `writing_` covers audio already off the queue but not yet all in the pipe. Silence is counted
  // since the last audio: 0.05 s asks for five 10 ms pieces.
  bool settled = cv_.wait_for(
      lock, limit, [&] { return stop_ || (queue_.empty() && !writing_ && silence_frames_ >= frames); });
  return settled && !stop_;
}

void MicFeeder::run() {
  const std::size_t piece_frames = kMicRate * kSilencePiece.count() / 1000;
  const StereoAudio quiet(piece_frames * 2, 0);
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(m_);
  while (!stop_) {
    if (!queue_.empty()) {
      StereoAudio audio = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      // Audio goes out whole, in pieces as the pipe has room; a stop ends the wait.
      bool failed = false;
      for (std::size_t at = 0; at < audio.size() && !failed;) {
        std::size_t n = std::min(audio.size() - at, quiet.size());
        Wrote w = write_some(fd_, audio.data() + at, n * 2);
        if (w == Wrote::All) {
          at += n;
          continue;
        }
        failed = w == Wrote::Failed;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, kPollMs);
        std::lock_guard stop_check(m_);
        if (stop_) break;
      }
      lock.lock();
      writing_ = false;
      silence_frames_ = 0;
      // The audio may have taken any length of time; without a fresh start the silence would rush
      // to catch up with the old schedule.
      next = std::chrono::steady_clock::now();
      if (failed) stop_ = true;
      cv_.notify_all();
      continue;
    }
    lock.unlock();
    Wrote w = write_some(fd_, quiet.data(), quiet.size() * 2);
    lock.lock();
    if (w == Wrote::Failed) {
      stop_ = true;
      cv_.notify_all();
      break;
    }
    // A piece that met a full pipe is dropped and not counted.
    if (w == Wrote::All) silence_frames_ += piece_frames;
    cv_.notify_all();
    // Stepping from the last deadline, not from the present time, keeps small delays from adding
    // up; queued audio or a stop ends the wait early.
    next += kSilencePiece;
    cv_.wait_until(lock, next, [&] { return stop_ || !queue_.empty(); });
  }
}

}  // namespace velmorin::test
