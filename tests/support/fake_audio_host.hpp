// A fake audio host for unit tests: devices with chosen formats and failures, input streams
// that the test feeds by hand (as the sound system's thread would), output streams whose
// "device" pulls samples on a thread of its own and records them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/audio.hpp"
#include "support/replace.hpp"

namespace velmorin::test {

struct FakeDeviceSpec {
  std::string name;  // the identifier is "fake:NAME"
  std::string description = "Fake device";
  bool input = true;
  bool output = false;
  os::audio::StreamConfig input_config{2, 48'000, os::audio::SampleFormat::F32};
  os::audio::StreamConfig output_config{2, 48'000, os::audio::SampleFormat::F32};
  // Failures: the error's text, when set.
  std::optional<std::string> id_error = std::nullopt;
  std::optional<std::string> name_error = std::nullopt;
  std::optional<std::string> config_error = std::nullopt;
  std::optional<std::string> build_error = std::nullopt;
  std::optional<std::string> play_error = std::nullopt;
  // Output: whether the device ever asks for samples, and how many frames at a time.
  bool pulls = true;
  std::size_t period_frames = 480;
};

// One stream built on a fake device, as the test sees it. Outlives the stream itself.
class FakeStream {
 public:
  os::audio::StreamConfig config() const { return config_; }
  // The name of the thread that built the stream.
  const std::string& built_on() const { return built_on_; }
  bool playing() const;
  // Whether it was ever started.
  bool ever_played() const;
  bool closed() const;
  // Waits at most `limit` for the stream to be closed.
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Input: one buffer to the data callback, on the calling thread. False once closed.
  bool deliver(os::audio::InputSamples samples);
  // Reports a stream error through the error callback.
  void fail(const std::string& message);

  // Output: every sample the device took so far (interleaved, in the stream's own units:
  // -1..1 for float, the integer value for 16-bit formats).
  std::vector<double> played() const;
  // Waits at most `limit` until the device has taken `samples` samples.
  bool wait_played(std::size_t samples, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  friend class FakeDevice;
  friend class FakeStreamHandle;
  void close();
  void pump();

  os::audio::StreamConfig config_;
  std::string built_on_;
  std::size_t period_frames_ = 480;
  bool pulls_ = true;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool playing_ = false;
  bool ever_played_ = false;
  bool closed_ = false;
  os::audio::InputCallback in_;
  os::audio::OutputCallback out_;
  os::audio::ErrorCallback error_;
  std::vector<double> played_;
  std::thread pump_;
};

class FakeDevice final : public os::audio::Device {
 public:
  explicit FakeDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}

  Result<os::audio::DeviceId> id() const override;
  Result<std::string> name() const override;
  bool supports_input() const override { return spec_.input; }
  bool supports_output() const override { return spec_.output; }
  Result<os::audio::StreamConfig> default_input_config() const override;
  Result<os::audio::StreamConfig> default_output_config() const override;
  Result<std::unique_ptr<os::audio::Stream>> build_input_stream(const os::audio::StreamConfig&,
                                                                os::audio::InputCallback,
                                                                os::audio::ErrorCallback) override;
  Result<std::unique_ptr<os::audio::Stream>> build_output_stream(const os::audio::StreamConfig&,
                                                                 os::audio::OutputCallback,
                                                                 os::audio::ErrorCallback) override;

  // The streams built on this device, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> last_stream() const;
  FakeDeviceSpec& spec() { return spec_; }

 private:
  Result<std::unique_ptr<os::audio::Stream>> build(const os::audio::StreamConfig&,
                                                   os::audio::InputCallback, os::audio::OutputCallback,
                                                   os::audio::ErrorCallback);
  FakeDeviceSpec spec_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

class FakeAudioHost final : public os::audio::Host {
 public:
  std::shared_ptr<FakeDevice> add(FakeDeviceSpec spec);
  void remove(const std::string& name);
  // Names of the defaults; none: no default device.
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  // When set, listing the devices fails with this text.
  void fail_listing(std::optional<std::string> message);

  Result<os::audio::DevicePtr> default_input_device() override;
  Result<os::audio::DevicePtr> default_output_device() override;
  Result<std::vector<os::audio::DevicePtr>> devices() override;
  Result<os::audio::DevicePtr> find_device(const os::audio::DeviceId& id) override;

 private:
  std::shared_ptr<FakeDevice> named(const std::optional<std::string>& name) const;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> listing_error_;
};

// Makes `host` the process's audio host while it lives.
class InstalledHost : public Replace<std::shared_ptr<os::audio::Host>> {
 public:
  explicit InstalledHost(std::shared_ptr<os::audio::Host> host)
      : Replace(os::audio::installed_host(), std::move(host)) {}
};

}  // namespace velmorin::test
