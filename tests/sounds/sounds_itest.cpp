// Each cue played through the private audio server's default output, the null sink "speaker",
// and recorded back from its monitor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sounds/sounds.hpp"
#include "support/signal.hpp"

extern char** environ;

namespace velmorin::sounds {
namespace {

using namespace std::chrono_literals;

// A helper process, ended by its id.
class Child {
 public:
  // `out`: where its standard output goes (-1: left alone); `in_zero`: reads /dev/zero.
  Child(std::vector<const char*> argv, int out, bool in_zero) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (in_zero) posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Records the speaker's monitor (parec, 48 kHz mono). An idle null sink gives its monitor
// nothing and clips the start of the next sound, so silence plays into it all the while.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    keep_busy_ = std::make_unique<Child>(
        std::vector<const char*>{"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--latency-msec=20"},
        -1, true);
    parec_ = std::make_unique<Child>(
        std::vector<const char*>{"parec", "-d", "speaker.monitor", "--raw", "--format=s16le",
                                 "--rate=48000", "--channels=1", "--latency-msec=10"},
        fds[1], false);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::int16_t buf[2'048];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(m_);
        samples_.insert(samples_.end(), buf, buf + n / 2);
      }
    });
  }
  ~MonitorRecorder() {
    parec_.reset();
    keep_busy_.reset();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool running() const { return parec_ && parec_->running() && keep_busy_->running(); }
  std::size_t size() {
    std::lock_guard lock(m_);
    return samples_.size();
  }
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }
  // Until a tenth of a second has come through.
  bool wait_flowing() {
    for (int i = 0; i < 1'000 && size() < 4'800; ++i) std::this_thread::sleep_for(5ms);
    return size() >= 4'800;
  }

 private:
  std::unique_ptr<Child> keep_busy_;
  std::unique_ptr<Child> parec_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::int16_t> samples_;
};

using test::loud_span;
using test::peak;

// One recorder for the file: the null sink holds two seconds before its monitor gives anything.
class PulseCues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rec = new MonitorRecorder; }
  static void TearDownTestSuite() {
    delete rec;
    rec = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(rec->running());
    ASSERT_TRUE(rec->wait_flowing()) << "the monitor delivered nothing";
  }
  // What the monitor recorded from now on, once `seconds` more have come through.
  static std::vector<std::int16_t> after(std::size_t from, double seconds) {
    const auto want = from + static_cast<std::size_t>(seconds * 48'000.0);
    for (int i = 0; i < 1'000 && rec->size() < want; ++i) std::this_thread::sleep_for(5ms);
    auto all = rec->samples();
    return std::vector<std::int16_t>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  static MonitorRecorder* rec;
};
MonitorRecorder* PulseCues::rec = nullptr;

TEST_F(PulseCues, EachCueReachesTheDefaultOutput) {
  for (Sound sound : {Sound::Start, Sound::Stop, Sound::Discard, Sound::Error}) {
    SCOPED_TRACE(debug_name(sound));
    auto file = cue_file(sound);
    std::vector<std::int16_t> cue((file.size() - 4'096) / 2);
    for (std::size_t i = 0; i < cue.size(); ++i)
      cue[i] = static_cast<std::int16_t>(file[4'096 + 2 * i] | file[4'097 + 2 * i] << 8);
    // Played at half of full scale.
    const int expected_peak = peak(cue) / 2;
    auto [cue_first, cue_last] = loud_span(cue, expected_peak / 20);

    const auto from = rec->size();
    auto played = render(sound);
    ASSERT_TRUE(played) << played.error().chain();
    auto got = after(from, static_cast<double>(cue.size()) / 48'000.0 + 0.3);

    // The device is the null sink at 44.1 kHz: the cue went through its resampling and came
    // back at 48 kHz with its loudness and length. (The server's monitor may clip a few
    // milliseconds off the start of a new stream: the discard cue sounds from its first sample.)
    EXPECT_NEAR(peak(got), expected_peak, expected_peak * 0.08);
    auto [first, last] = loud_span(got, expected_peak / 20);
    ASSERT_LT(first, last);
    EXPECT_NEAR(static_cast<double>(last - first), static_cast<double>(cue_last - cue_first), 480.0);
  }
}

TEST_F(PulseCues, PlayHandsTheCueToAThreadThatSoundsIt) {
  const auto from = rec->size();
  play(Sound::Start);
  std::vector<std::int16_t> got;
  for (int i = 0; i < 400 && peak(got) < 10'000; ++i) {
    std::this_thread::sleep_for(5ms);
    got = after(from, 0.0);
  }
  EXPECT_GT(peak(got), 10'000);
}

}  // namespace
}  // namespace velmorin::sounds
