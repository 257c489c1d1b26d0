// Microphones: the list the pages show, and captures opened on a thread of their own that
// deliver 16 kHz mono frames, keeping the last 1.5 s as pre-roll until a dictation adopts them.
//
//   auto prepared = Capture::prepare(device);          // slow: opens the device, not playing
//   auto capture = std::move(*prepared).start();        // plays; audio fills the pre-roll
//   capture->adopt(on_preroll, on_frame);               // pre-roll once, then every frame
//   capture->request_flush(); while (capture->flush_pending()) …   // the last partial frame
//   // dropping the Capture (or an unstarted Prepared) closes the device
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tap.hpp"
#include "base/result.hpp"

namespace velmorin::audio {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::audio";
// Devices slower than this are opened at this rate (the sound server resamples), so that the
// recording never runs fast.
inline constexpr std::uint32_t kMinInputRate = kOutputRate;

struct InputDevice {
  std::string id;  // the text form of the device's identifier; what `Capture::prepare` takes
  std::string name;
  bool is_default = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The microphones in the host's order. Never fails: empty when they could not be listed.
std::vector<InputDevice> input_devices();

// Opens, starts and closes the default microphone at once, so that the system asks for the
// microphone permission. Reports nothing.
void input_device_available();

class Prepared;

// A started microphone: holding it keeps the stream running, dropping it closes the stream.
class Capture {
 public:
  // Opens `device` (none: the system default) on a new "velmorin-audio" thread and builds its
  // stream without starting it. Blocks until the device is open or has failed.
  static Result<Prepared> prepare(std::optional<std::string> device);

  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

  // `on_preroll` is called once, at once, with the audio buffered so far (possibly empty);
  // every later frame goes to `on_frame`, on the sound system's thread. Neither may wait for
  // the audio callback. A second adopt gets an empty pre-roll and replaces the consumer.
  void adopt(PreRollSink on_preroll, FrameSink on_frame);

  // The flush handshake of the finishing step: after `request_flush`, the callback hands the
  // partial frame to the sink and only then clears the flag that `flush_pending` reads.
  void request_flush();
  bool flush_pending() const;

 private:
  friend class Prepared;
  struct Stop;
  Capture(std::unique_ptr<Stop> stop, std::shared_ptr<Sink> sink,
          std::shared_ptr<std::atomic<bool>> flush);

  std::unique_ptr<Stop> stop_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<bool>> flush_;
};

// A microphone opened on its own thread whose stream has not been started.
class Prepared {
 public:
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();

  // Checks that the requested device still resolves to the one opened, then starts the stream.
  // Consumes the `Prepared`: on failure it is closed.
  Result<Capture> start() &&;

  // The text form of the identifier of the device actually opened (none when unreadable).
  const std::optional<std::string>& opened_device() const { return opened_; }

 private:
  friend class Capture;
  struct Link;
  Prepared(Capture capture, std::optional<std::string> requested, std::optional<std::string> opened,
           std::unique_ptr<Link> link);

  Capture capture_;
  std::optional<std::string> requested_;
  std::optional<std::string> opened_;
  std::unique_ptr<Link> link_;
};

}  // namespace velmorin::audio
