/*
 * Plays the part of an audio host in memory: the host finds devices by name, a device builds
 * streams, and the code under test receives a Handle that closes its stream when dropped. The
 * device keeps a reference to each stream it built, so a test can feed input, raise errors and
 * read the output even after the handle has gone. A stream's lock guards its state and is held
 * while its callbacks run, and its condition variable wakes waiters on play, on close and after
 * each pumped period.
 */
#include "support/fake_audio_host.hpp"

#include <algorithm>
#include <variant>

#include "base/thread.hpp"

namespace velmorin::test {

namespace oa = os::audio;

namespace {

// The handle the code under test owns; dropping it closes the stream as a device would.
class Handle final : public oa::Stream {
 public:
  Handle(std::shared_ptr<FakeStream> s, std::optional<std::string> play_error)
      : s_(std::move(s)), play_error_(std::move(play_error)) {}
  ~Handle() override;
  Result<void> play() override;

 private:
  std::shared_ptr<FakeStream> s_;
  std::optional<std::string> play_error_;
};

}  // namespace

// Does the Handle's work on the stream's own fields and lock. Unlike Handle it is outside the
// unnamed namespace, so declarations elsewhere can refer to it.
class FakeStreamHandle {
 public:
  static void close(FakeStream& s) { s.close(); }
  static Result<void> play(FakeStream& s, const std::optional<std::string>& error) {
    // A configured error comes first and leaves the stream untouched, so ever_played stays false.
    if (error) return Error(*error);
    std::lock_guard lock(s.m_);
    if (s.closed_) return Error("the fake stream is closed");
    s.playing_ = true;
    s.ever_played_ = true;
    s.cv_.notify_all();
    // Only an output stream on a device that pulls gets a pump. The joinable check keeps a second
    // play from assigning over a running thread, which would terminate the process.
    if (s.out_ && s.pulls_ && !s.pump_.joinable()) s.pump_ = std::thread([&s] { s.pump(); });
    return ok();
  }
};

namespace {
Handle::~Handle() { FakeStreamHandle::close(*s_); }
Result<void> Handle::play() { return FakeStreamHandle::play(*s_, play_error_); }
}  // namespace

bool FakeStream::playing() const {
  std::lock_guard lock(m_);
  return playing_;
}

bool FakeStream::ever_played() const {
  std::lock_guard lock(m_);
  return ever_played_;
}

bool FakeStream::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

// True can come before close has joined the pump and released the callbacks, since the flag is set
// first.
bool FakeStream::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

// Does not require play to have been called; false means closed or not an input stream. The
// callback runs under the lock, so close waits for it, and it must not call back into this stream.
bool FakeStream::deliver(oa::InputSamples samples) {
  std::lock_guard lock(m_);
  if (closed_ || !in_) return false;
  in_(samples);
  return true;
}

void FakeStream::fail(const std::string& message) {
  std::lock_guard lock(m_);
  if (error_ && !closed_) error_(Error(message));
}

std::vector<double> FakeStream::played() const {
  std::lock_guard lock(m_);
  return played_;
}

// Counts single samples, not frames: 100 stereo frames are 200.
bool FakeStream::wait_played(std::size_t samples, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return played_.size() >= samples; });
}

void FakeStream::close() {
  std::thread pump;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    playing_ = false;
    // Moved out under the lock, so a second close finds no thread to join.
    pump = std::move(pump_);
    cv_.notify_all();
  }
  // Joined without the lock, because the pump needs it to see closed_ and return; holding it here
  // would deadlock.
  if (pump.joinable()) pump.join();
  oa::InputCallback in;
  oa::OutputCallback out;
  oa::ErrorCallback error;
  {
    // The callbacks move into locals that outlive this lock, so whatever they capture is destroyed
    // outside it.
    std::lock_guard lock(m_);
    in = std::move(in_);
    out = std::move(out_);
    error = std::move(error_);
  }
}

void FakeStream::pump() {
  // Faster than real time, but not a busy loop; at most a minute of audio is kept.
  const std::size_t n = period_frames_ * std::max<std::size_t>(config_.channels, 1);
  std::vector<float> f(n);
  std::vector<std::int16_t> i16(n);
  std::vector<std::uint16_t> u16(n);
  // Counted in samples: 48000 Hz stereo gives 48000 * 2 * 60 = 5,760,000. The check comes before a
  // period is pulled, so the last one may run past it.
  const std::size_t cap = static_cast<std::size_t>(config_.sample_rate) * config_.channels * 60;
  for (;;) {
    {
      std::lock_guard lock(m_);
      // At the cap the thread ends but stays joinable, so another play does not start a new one.
      if (closed_ || played_.size() >= cap) return;
      switch (config_.format) {
        case oa::SampleFormat::I16:
          out_(std::span<std::int16_t>(i16));
          // Values are widened to double without scaling: an integer sample of 16384 is kept as
          // 16384.0, not 0.5.
          played_.insert(played_.end(), i16.begin(), i16.end());
          break;
        case oa::SampleFormat::U16:
          out_(std::span<std::uint16_t>(u16));
          played_.insert(played_.end(), u16.begin(), u16.end());
          break;
        default:
          out_(std::span<float>(f));
          played_.insert(played_.end(), f.begin(), f.end());
          break;
      }
      cv_.notify_all();
    }
    // Sleeps with the lock released, which lets close and the readers in.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

Result<oa::DeviceId> FakeDevice::id() const {
  if (spec_.id_error) return Error(*spec_.id_error);
  return oa::DeviceId{"fake", spec_.name};
}

Result<std::string> FakeDevice::name() const {
  if (spec_.name_error) return Error(*spec_.name_error);
  return spec_.description;
}

Result<oa::StreamConfig> FakeDevice::default_input_config() const {
  if (!spec_.input) return Error("the device has no input");
  if (spec_.config_error) return Error(*spec_.config_error);
  return spec_.input_config;
}

Result<oa::StreamConfig> FakeDevice::default_output_config() const {
  if (!spec_.output) return Error("the device has no output");
  if (spec_.config_error) return Error(*spec_.config_error);
  return spec_.output_config;
}

Result<std::unique_ptr<oa::Stream>> FakeDevice::build_input_stream(const oa::StreamConfig& c,
                                                                    oa::InputCallback data,
                                                                    oa::ErrorCallback error) {
  return build(c, std::move(data), {}, std::move(error));
}

Result<std::unique_ptr<oa::Stream>> FakeDevice::build_output_stream(const oa::StreamConfig& c,
                                                                     oa::OutputCallback data,
                                                                     oa::ErrorCallback error) {
  return build(c, {}, std::move(data), std::move(error));
}

Result<std::unique_ptr<oa::Stream>> FakeDevice::build(const oa::StreamConfig& c, oa::InputCallback in,
                                                      oa::OutputCallback out, oa::ErrorCallback error) {
  if (spec_.build_error) return Error(*spec_.build_error);
  auto s = std::make_shared<FakeStream>();
  // The fields are set without the stream's lock because nothing else can reach it until it joins
  // streams_.
  s->config_ = c;
  s->built_on_ = current_thread_name();
  s->period_frames_ = spec_.period_frames;
  s->pulls_ = spec_.pulls;
  s->in_ = std::move(in);
  s->out_ = std::move(out);
  s->error_ = std::move(error);
  {
    std::lock_guard lock(m_);
    streams_.push_back(s);
  }
  return std::unique_ptr<oa::Stream>(std::make_unique<Handle>(s, spec_.play_error));
}

std::vector<std::shared_ptr<FakeStream>> FakeDevice::streams() const {
  std::lock_guard lock(m_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeDevice::last_stream() const {
  std::lock_guard lock(m_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::shared_ptr<FakeDevice> FakeAudioHost::add(FakeDeviceSpec spec) {
  auto d = std::make_shared<FakeDevice>(std::move(spec));
  std::lock_guard lock(m_);
  devices_.push_back(d);
  return d;
}

// Drops the device from the list only; streams already built on it stay open.
void FakeAudioHost::remove(const std::string& name) {
  std::lock_guard lock(m_);
  std::erase_if(devices_, [&](const auto& d) { return d->spec().name == name; });
}

// Only the name is kept and it is looked up on each request, so it may be set before the device is
// added.
void FakeAudioHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lock(m_);
  default_input_ = std::move(name);
}

void FakeAudioHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard lock(m_);
  default_output_ = std::move(name);
}

// Affects devices() alone; the defaults and find_device still answer. An empty optional makes
// listing work again.
void FakeAudioHost::fail_listing(std::optional<std::string> message) {
  std::lock_guard lock(m_);
  listing_error_ = std::move(message);
}

// Takes no lock, so callers must hold m_. The first match wins if names repeat.
std::shared_ptr<FakeDevice> FakeAudioHost::named(const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  for (const auto& d : devices_)
    if (d->spec().name == *name) return d;
  return nullptr;
}

Result<oa::DevicePtr> FakeAudioHost::default_input_device() {
  std::lock_guard lock(m_);
  // With no default set, or a name not in the list, this is a success holding a null pointer, not
  // an error.
  return oa::DevicePtr(named(default_input_));
}

Result<oa::DevicePtr> FakeAudioHost::default_output_device() {
  std::lock_guard lock(m_);
  return oa::DevicePtr(named(default_output_));
}

Result<std::vector<oa::DevicePtr>> FakeAudioHost::devices() {
  std::lock_guard lock(m_);
  if (listing_error_) return Error(*listing_error_);
  return std::vector<oa::DevicePtr>(devices_.begin(), devices_.end());
}

Result<oa::DevicePtr> FakeAudioHost::find_device(const oa::DeviceId& id) {
  std::lock_guard lock(m_);
  if (id.host != "fake") return oa::DevicePtr{};
  return oa::DevicePtr(named(id.name));
}

}  // namespace velmorin::test
