// The audio device layer over the sound server's client library (threaded main loop). Devices
// are the server's sources (monitors of outputs are not microphones and are left out) and
// sinks, identified as "pulse:NAME".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "os/audio.hpp"

namespace velmorin::os::audio {

// How long any request to the server may take: connecting, a query, opening or starting a
// stream. A server that does not answer gives an error instead of a hang.
inline constexpr std::chrono::milliseconds kPulseTimeout{5000};
// The size of the pieces a microphone delivers. Small, so that a flush asked at the end of a
// dictation is answered by the next piece within a few tens of milliseconds.
inline constexpr std::chrono::milliseconds kPulseFragment{20};
// The output buffer: small, so that a cue's end is written just before it is heard (a cue
// waits 60 ms after its last sample is written).
inline constexpr std::chrono::milliseconds kPulsePlaybackLatency{40};

struct PulseOptions {
  std::string server;  // empty: the user's default server
  std::chrono::milliseconds timeout = kPulseTimeout;
};

std::shared_ptr<Host> make_pulse_host(PulseOptions options = {});

}  // namespace velmorin::os::audio
