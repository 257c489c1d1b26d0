// The four cues: short sounds built into the program that say, without looking, that a
// dictation started, stopped, was discarded or failed. Each plays on a thread of its own
// through the default output device, in that device's own format.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::sounds {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::sounds";

enum class Sound : std::uint8_t { Start = 0, Stop = 1, Discard = 2, Error = 3 };

// "Start", "Stop", "Discard", "Error".
std::string_view debug_name(Sound sound);

// The rate the cue files are recorded at.
inline constexpr std::uint32_t kCueRate = 48'000;
// Beyond the cue's own length, how long a cue waits for the device to take its last sample.
inline constexpr std::chrono::milliseconds kDoneSlack{500};
// Then how long the device is left to play out its last buffer.
inline constexpr std::chrono::milliseconds kPlayOut{60};

struct Timing {
  std::chrono::milliseconds done_slack = kDoneSlack;
  std::chrono::milliseconds play_out = kPlayOut;
};

// Fire and forget: a "velmorin-cue" thread renders the cue. Never fails; a cue that cannot be
// played is logged at debug level.
void play(Sound sound);

// Plays the cue on the default output device and returns when it has finished. Blocking.
Result<void> render(Sound sound, const Timing& timing = {});

// The complete WAV file of a cue, as the program carries it.
std::span<const std::uint8_t> cue_file(Sound sound);

// One little-endian 16-bit sample of a cue, played at half of full scale.
inline float decode(std::int16_t s) { return static_cast<float>(s) / 32767.0f * 0.5f; }

// The samples of a mono 16-bit WAV file, each through `decode`.
Result<std::vector<float>> decode_wav(std::span<const std::uint8_t> file);

// Linear interpolation from the cue rate to `rate`; unchanged when the rates match.
std::vector<float> resample(std::vector<float> samples, std::uint32_t rate);

}  // namespace velmorin::sounds
