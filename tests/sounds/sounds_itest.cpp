// Each cue played through the private audio server's default output, the null sink "speaker",
// and recorded back from its monitor. The null sink holds two seconds and rewinds for every new
// stream, which its monitor records with the first milliseconds clipped, and a short output
// buffer may run dry on a busy machine: the checks are the loudness and the amount of sound,
// not exact timing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// What a monitor recorder records: a null sink, and the channels it records in.
struct Monitored {
  std::string sink = "speaker";
  std::string channel_option = "--channels=1";
  std::string map_option = "";  // none: the default map of the channel count
};

// Records a null sink's monitor (parec, 48 kHz: mono for the default output). An idle null sink
// gives its monitor nothing and clips the start of the next sound, so silence plays into it all
// the while.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(Monitored what = {}) : what_(std::move(what)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string sink_option = "--device=" + what_.sink;
    const std::string monitor_option = "--device=" + what_.sink + ".monitor";
    keep_busy_ = std::make_unique<Child>(
        std::vector<const char*>{"pacat", "--playback", sink_option.c_str(), "--raw", "--format=s16le",
                                 "--rate=48000", "--channels=1", "--latency-msec=20"},
        -1, true);
    std::vector<const char*> parec{"parec", monitor_option.c_str(), "--raw", "--format=s16le",
                                   "--rate=48000", what_.channel_option.c_str(), "--latency-msec=10"};
    if (!what_.map_option.empty()) parec.push_back(what_.map_option.c_str());
    parec_ = std::make_unique<Child>(parec, fds[1], false);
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
  Monitored what_;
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
  // What the monitor recorded from `from` on, once it holds a sound louder than `threshold`
  // followed by a quarter of a second without one (empty when none came within 5 s).
  static std::vector<std::int16_t> sound_after(std::size_t from, int threshold) {
    for (int i = 0; i < 1'000; ++i) {
      auto all = rec->samples();
      std::vector<std::int16_t> got(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
      auto [first, last] = loud_span(got, threshold);
      if (first < last && got.size() >= last + 12'000) return got;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  static inline MonitorRecorder* rec = nullptr;
};

std::size_t loud_samples(const std::vector<std::int16_t>& s, int threshold) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [&](std::int16_t v) { return std::abs(static_cast<int>(v)) > threshold; }));
}

TEST_F(PulseCues, EachCueReachesTheDefaultOutput) {
  std::size_t mark = rec->size();
  for (Sound sound : {Sound::Start, Sound::Stop, Sound::Discard, Sound::Error}) {
    SCOPED_TRACE(debug_name(sound));
    auto file = cue_file(sound);
    std::vector<std::int16_t> cue((file.size() - 4'096) / 2);
    for (std::size_t i = 0; i < cue.size(); ++i)
      cue[i] = static_cast<std::int16_t>(file[4'096 + 2 * i] | file[4'097 + 2 * i] << 8);
    // Played at half of full scale.
    const int expected_peak = peak(cue) / 2;
    const int threshold = expected_peak / 20;

    auto played = render(sound);
    ASSERT_TRUE(played) << played.error().chain();
    auto got = sound_after(mark, threshold);
    ASSERT_FALSE(got.empty()) << "no sound came through";
    mark += got.size();

    // The device runs at 44.1 kHz: the cue went through its resampling and came back at 48 kHz
    // with its loudness and the length of its sound.
    EXPECT_NEAR(peak(got), expected_peak, expected_peak * 0.08);
    const auto want = static_cast<double>(loud_samples(cue, 2 * threshold));
    EXPECT_NEAR(static_cast<double>(loud_samples(got, threshold)), want, want * 0.15);
  }
}

TEST_F(PulseCues, PlayHandsTheCueToAThreadThatSoundsIt) {
  const auto from = rec->size();
  play(Sound::Start);
  EXPECT_GT(peak(sound_after(from, 10'000)), 10'000);
}

// The default output for a while.
class DefaultSink {
 public:
  explicit DefaultSink(const char* name) { set(name); }
  ~DefaultSink() { set("speaker"); }
  DefaultSink(const DefaultSink&) = delete;
  DefaultSink& operator=(const DefaultSink&) = delete;

 private:
  static void set(const char* name) {
    EXPECT_EQ(std::system((std::string("pactl set-default-sink ") + name).c_str()), 0);
  }
};

// An output whose channels are labelled aux0 and aux1 (an interface's "pro audio" profile)
// sounds the cue on both, recorded back in the output's own positions.
TEST(PulseCuesOnOtherPositions, TheCueIsHeardOnEveryChannel) {
  FILE* p = ::popen("pactl load-module module-null-sink sink_name=aux_speaker channels=2 "
                    "channel_map=aux0,aux1", "r");
  ASSERT_NE(p, nullptr);
  char index[32] = {};
  const bool loaded = std::fgets(index, sizeof index, p) != nullptr && std::atoi(index) > 0;
  ::pclose(p);
  ASSERT_TRUE(loaded);
  {
    MonitorRecorder aux({"aux_speaker", "--channels=2", "--channel-map=aux0,aux1"});
    ASSERT_TRUE(aux.running());
    ASSERT_TRUE(aux.wait_flowing()) << "the monitor delivered nothing";
    DefaultSink chosen("aux_speaker");
    const auto from = aux.size();
    ASSERT_TRUE(render(Sound::Start));
    std::vector<std::int16_t> got;
    for (int i = 0; i < 250 && peak(got) <= 10'000; ++i) {
      std::this_thread::sleep_for(20ms);
      auto all = aux.samples();
      got.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    std::vector<std::int16_t> channel[2];
    for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
      channel[0].push_back(got[i]);
      channel[1].push_back(got[i + 1]);
    }
    EXPECT_GT(peak(channel[0]), 10'000) << "aux0 stayed silent";
    EXPECT_GT(peak(channel[1]), 10'000) << "aux1 stayed silent";
  }
  std::system((std::string("pactl unload-module ") + std::to_string(std::atoi(index))).c_str());
}

}  // namespace
}  // namespace velmorin::sounds
