#include "os/audio.hpp"

#include <mutex>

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
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return Error("expected a device identifier of the form HOST:NAME");
  auto host = text.substr(0, colon);
  for (char c : host) {
    if (c < 'a' || c > 'z') return Error("the host of a device identifier is lower-case letters");
  }
  return DeviceId{std::string(host), std::string(text.substr(colon + 1))};
}

namespace {

struct Installed {
  std::mutex m;
  std::shared_ptr<Host> host;   // what tests installed
  std::shared_ptr<Host> server; // the sound server's, made on first use
};

Installed& installed() {
  // Never destroyed: detached audio and cue threads may still ask for the host at exit.
  static auto* i = new Installed;
  return *i;
}

}  // namespace

std::shared_ptr<Host> default_host() {
  auto& i = installed();
  std::lock_guard lock(i.m);
  if (i.host) return i.host;
  if (!i.server) i.server = make_pulse_host();
  return i.server;
}

std::shared_ptr<Host> install_host(std::shared_ptr<Host> host) {
  auto& i = installed();
  std::lock_guard lock(i.m);
  auto before = std::move(i.host);
  i.host = std::move(host);
  return before;
}

}  // namespace velmorin::os::audio
