/*
 * Plays short built-in sounds, each on its own thread. `play` starts the thread and logs failures;
 * `render` does the work there: it decodes the cue's WAV bytes, resamples them to the device's
 * rate and moves them into a Cue that the output callback owns. From then on the two sides share
 * only a channel, over which the callback reports that the last sample was handed over. The stream
 * must outlive that report by the play-out time.
 */
#include "sounds/sounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "os/audio.hpp"

namespace velmorin::sounds {

namespace detail {
// Made at build time (tools/make_cues.cpp), indexed by `Sound`.
extern const std::uint8_t* const kCueData[4];
extern const std::size_t kCueSize[4];
}  // namespace detail

namespace oa = os::audio;

std::string_view debug_name(Sound sound) {
  switch (sound) {
    case Sound::Start: return "Start";
    case Sound::Stop: return "Stop";
    case Sound::Discard: return "Discard";
    case Sound::Error: return "Error";
  }
  return "Unknown";
}

// The value indexes both arrays unchecked, so a new Sound needs an entry in each, at the position
// of its enum value.
std::span<const std::uint8_t> cue_file(Sound sound) {
  auto i = static_cast<std::size_t>(sound);
  return {detail::kCueData[i], detail::kCueSize[i]};
}

namespace {

// Low byte first: the bytes 80 BB (hexadecimal) give 0xBB80, or 48000. The caller makes sure that
// both bytes exist.
std::uint32_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return u16_at(b, at) | u16_at(b, at + 2) << 16;
}
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

// The state of one playing cue, owned by the output callback.
struct Cue {
  rt::Sender<std::monostate> done;
  std::vector<float> samples;
  std::size_t position = 0;
  std::size_t channels = 1;
  bool signalled = false;

  // The unused pointer only selects the overload by sample type, since return types alone cannot.
  static float convert(float v, float*) { return v; }
  // Clamped because converting a float outside the integer's range is undefined. 1.0 gives 32767
  // and -1.0 gives -32767.
  static std::int16_t convert(float v, std::int16_t*) {
    return static_cast<std::int16_t>(std::clamp(v * 32767.0f, -32768.0f, 32767.0f));
  }
  // Shifts -1..1 to 0..65535, so silence is the middle, 32767, and not zero.
  static std::uint16_t convert(float v, std::uint16_t*) {
    return static_cast<std::uint16_t>(std::clamp((v + 1.0f) * 0.5f * 65535.0f, 0.0f, 65535.0f));
  }

  // Writes interleaved frames, the mono sample repeated for each channel: six values on two
  // channels use up three samples. Past the end it writes silence. `channels` must not be zero, or
  // the loop would never advance.
  template <class T>
  void fill(std::span<T> out) {
    const std::size_t n = samples.size();
    for (std::size_t i = 0; i < out.size(); i += channels) {
      const float v = position < n ? samples[position] : 0.0f;
      // One signal is enough: the cue thread waits for the first only.
      if (position + 1 >= n && !signalled) {
        signalled = true;
        done.send(std::monostate{});
      }
      if (position < n) ++position;
      const T value = convert(v, static_cast<T*>(nullptr));
      const std::size_t end = std::min(i + channels, out.size());
      for (std::size_t j = i; j < end; ++j) out[j] = value;
    }
  }
};

// These are the formats that Cue has a `convert` for; keep the two in step.
bool playable(oa::SampleFormat f) {
  return f == oa::SampleFormat::F32 || f == oa::SampleFormat::I16 || f == oa::SampleFormat::U16;
}

}  // namespace

// Channels and bits are read at fixed offsets, which requires the format chunk to come first, at
// offset 12. The 36-byte minimum covers the last of these reads. The file's own rate is not
// consulted; `resample` assumes kCueRate.
Result<std::vector<float>> decode_wav(std::span<const std::uint8_t> file) {
  if (file.size() < 36 || !tag_at(file, 0, "RIFF") || !tag_at(file, 8, "WAVE"))
    return Error("not a WAV file");
  const auto channels = u16_at(file, 22);
  const auto bits = u16_at(file, 34);
  if (channels != 1 || bits != 16) return Error(fmt::format("expected mono 16-bit, got {}ch {}bit", channels, bits));
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::size_t size = u32_at(file, at + 4);
    const std::size_t payload = at + 8;
    if (tag_at(file, at, "data")) {
      // A data chunk cut short yields what is there.
      const std::size_t bytes = std::min(size, file.size() - payload);
      // An odd last byte is dropped: 7 bytes give 3 samples.
      std::vector<float> out(bytes / 2);
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = decode(static_cast<std::int16_t>(u16_at(file, payload + 2 * i)));
      return out;
    }
    if (size > file.size() - payload) break;
    // Chunks are padded to even length: a payload of 5 bytes at 44 puts the next chunk at 50.
    at = payload + size + (size & 1);
  }
  return Error("the WAV file has no data chunk");
}

// Each output index is mapped back to a place in the input. Doubling the rate of {0, 0.4} reads at
// 0, 0.5, 1 and 1.5 and gives {0, 0.2, 0.4, 0.4}; past the last sample its value is held.
std::vector<float> resample(std::vector<float> samples, std::uint32_t rate) {
  const float r = static_cast<float>(rate);
  if (std::fabs(r - static_cast<float>(kCueRate)) < 1.0f || samples.empty()) return samples;
  const float ratio = r / static_cast<float>(kCueRate);
  const auto length = static_cast<std::size_t>(static_cast<float>(samples.size()) * ratio);
  std::vector<float> out(length);
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < length; ++i) {
    const float x = static_cast<float>(i) / ratio;
    const float k = std::floor(x);
    const auto ki = static_cast<std::size_t>(k);
    const float a = ki < n ? samples[ki] : 0.0f;
    const float b = ki + 1 < n ? samples[ki + 1] : a;
    out[i] = a + (x - k) * (b - a);
  }
  return out;
}

Result<void> render(Sound sound, const Timing& timing) {
  auto host = oa::default_host();
  auto found = host->default_output_device();
  if (!found) return std::move(found).error().context("no default output device");
  oa::DevicePtr device = found.take();
  if (!device) return Error("no default output device");
  auto config = VTRY(device->default_output_config());
  if (config.channels == 0) return Error("the output device has no channels");
  if (config.sample_rate == 0) return Error("the output device has no sample rate");

  auto samples = resample(VTRY(decode_wav(cue_file(sound))), config.sample_rate);
  // Taken now because `samples` is moved into the callback below.
  const std::size_t count = samples.size();

  if (!playable(config.format))
    return Error(fmt::format("unsupported output sample format: {}", oa::format_name(config.format)));
  auto [done_tx, done_rx] = rt::channel<std::monostate>();
  auto data = [cue = Cue{std::move(done_tx), std::move(samples), 0, config.channels, false}](
                  oa::OutputSamples out) mutable { std::visit([&](auto span) { cue.fill(span); }, out); };
  auto error = [](const Error& e) { log::debug(kTarget, "cue stream error: {}", e.chain()); };
  auto stream = VTRY(device->build_output_stream(config, std::move(data), std::move(error)));
  VTRY(stream->play());

  const auto length = std::chrono::duration<float>(static_cast<float>(count) /
                                                   static_cast<float>(config.sample_rate));
  // The wait is bounded, so a device that stops asking for samples cannot hold the thread: 24000
  // samples at 48000 Hz wait at most 0.5 s plus the slack. Running out of time is not an error.
  done_rx.recv_blocking_for(std::chrono::duration_cast<std::chrono::microseconds>(length) + timing.done_slack);
  std::this_thread::sleep_for(timing.play_out);
  // Destroyed only after the sleep, as the signal means that the last sample was handed over, not
  // that it was heard.
  stream.reset();
  return ok();
}

void play(Sound sound) {
  auto spawned = spawn_thread("velmorin-cue", [sound] {
    if (auto r = render(sound); !r)
      log::debug(kTarget, "could not play the {} cue: {}", debug_name(sound), r.error().chain());
  });
  if (!spawned) log::debug(kTarget, "could not spawn the cue thread: {}", spawned.error().chain());
}

}  // namespace velmorin::sounds
