/*
 * Gives sample formats and device identifiers their text forms, and picks the audio host for the
 * process.
 */
#include "os/audio.hpp"

#include <fmt/format.h>

#include "os/audio_pulse.hpp"

namespace velmorin::os::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

std::string DeviceId::text() const { return host + ":" + name; }

Result<DeviceId> DeviceId::parse(std::string_view text) {
  auto colon = text.find(':');
  // The split is at the first colon, so a name may contain more: "pulse:a:b" gives host "pulse"
  // and name "a:b", while ":a" and "pulse:" are refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return Error("expected a device identifier of the form HOST:NAME");
  auto host = text.substr(0, colon);
  for (char c : host) {
    if (c < 'a' || c > 'z') return Error("the host of a device identifier is lower-case letters");
  }
  return DeviceId{std::string(host), std::string(text.substr(colon + 1))};
}

Seam<std::shared_ptr<Host>>& installed_host() {
  // Never destroyed: detached audio and cue threads may still ask for the host at exit.
  static auto* seam = new Seam<std::shared_ptr<Host>>;
  return *seam;
}

std::shared_ptr<Host> default_host() {
  // Asked on each call, so an installed host takes effect even after the sound server's was made.
  // That one is created once, even if threads race for it, and then shared.
  if (auto host = installed_host().get()) return host;
  // The sound server's, made on first use.
  static const std::shared_ptr<Host>* server = new std::shared_ptr<Host>(make_pulse_host());
  return *server;
}

}  // namespace velmorin::os::audio
