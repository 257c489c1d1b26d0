// The audio device layer: a host with input and output devices, their default formats, and
// streams that hand over interleaved samples through callbacks. Plain types only, so that the
// audio and cue modules (and their tests, through a fake host) never see the sound server's API.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/function.hpp"
#include "base/result.hpp"
#include "base/seam.hpp"

namespace velmorin::os::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, U8, U16, F32, F64 };

// The short name of a sample type ("I16", "F32", "I24").
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// A device's identifier. Its text form "HOST:NAME" (the host's short name, then the device's
// stable name on that host) parses back to the same identifier.
struct DeviceId {
  std::string host;
  std::string name;

  std::string text() const;
  static Result<DeviceId> parse(std::string_view text);
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

// Interleaved samples of one buffer, in the stream's sample format (the alternative matches the
// format the stream was built for: I16, U16 or F32).
using InputSamples =
    std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using OutputSamples = std::variant<std::span<std::int16_t>, std::span<std::uint16_t>, std::span<float>>;

// Data callbacks run on the sound system's own thread; they must not block, and must not call
// back into the layer.
using InputCallback = UniqueFunction<void(InputSamples)>;
using OutputCallback = UniqueFunction<void(OutputSamples)>;
using ErrorCallback = UniqueFunction<void(const Error&)>;

// A built stream. It is built paused; dropping it stops and closes it, and no callback runs
// once the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<DeviceId> id() const = 0;
  // The device's description as the user knows it.
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  // Only the I16, U16 and F32 formats can be built.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             InputCallback data,
                                                             ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              OutputCallback data,
                                                              ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // A null device: there is none. An error: the host could not be asked.
  virtual Result<DevicePtr> default_input_device() = 0;
  virtual Result<DevicePtr> default_output_device() = 0;
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  // A null device: the host has no device with this identifier.
  virtual Result<DevicePtr> find_device(const DeviceId& id) = 0;
};

// The process's host: the sound server's, unless a test installed another.
std::shared_ptr<Host> default_host();
// Where a test installs its host (null: the sound server's).
Seam<std::shared_ptr<Host>>& installed_host();

}  // namespace velmorin::os::audio
