// Whether the audio server answers: what stands in for the system's microphone authorisation.
#pragma once

#include <chrono>

namespace velmorin::os {

// How long the probe waits for the audio server to accept a connection.
inline constexpr std::chrono::seconds kAudioProbeLimit{2};

// Connects to the audio server (never starting one) and disconnects again.
bool audio_server_reachable();

}  // namespace velmorin::os
