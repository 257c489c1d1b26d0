/*
 * Opens a microphone on a dedicated thread and steers it from the caller's side through channels.
 * prepare spawns the thread and waits for its report that the device is open; start then tells it
 * to play and waits for the outcome. The stream is a local of that thread, so it is played and
 * destroyed there, and dropping the caller's senders is what ends it. The Sink and the flush flag
 * are shared by both sides: the stream's callback feeds a Tap, which delivers into the Sink, and
 * adopt switches that Sink from buffering to forwarding.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "os/audio.hpp"

namespace velmorin::audio {

namespace oa = os::audio;

namespace {

using Unit = std::monostate;
using Opened = std::optional<std::string>;

// The chosen device, else the default one, with the warnings the user's log should show.
Result<oa::DevicePtr> open_device(oa::Host& host, const std::optional<std::string>& id) {
  // An identifier that cannot be parsed, a lookup that fails and a device that is not found all
  // end in the default microphone, so the caller may get another device than it asked for. That is
  // why the opened identifier is reported separately.
  if (id) {
    auto parsed = oa::DeviceId::parse(*id);
    if (!parsed) {
      log::warn(kTarget, "could not read the chosen microphone ({}): {}", *id, parsed.error().chain());
    } else {
      auto found = host.find_device(*parsed);
      if (found && *found) return found.take();
      log::warn(kTarget, "the chosen microphone ({}) is not connected; recording from the default one",
                parsed->text());
    }
  }
  auto fallback = host.default_input_device();
  if (!fallback) return std::move(fallback).error().context("no microphone is available");
  if (!*fallback) return Error("no microphone is available");
  return fallback.take();
}

Opened id_text(const oa::Device& device) {
  auto id = device.id();
  if (!id) return std::nullopt;
  return id->text();
}

// These are the sample types for which Tap::feed has an overload.
bool buildable(oa::SampleFormat f) {
  return f == oa::SampleFormat::I16 || f == oa::SampleFormat::U16 || f == oa::SampleFormat::F32;
}

struct Built {
  std::unique_ptr<oa::Stream> stream;
  Opened opened;
};

// On the audio thread.
Result<Built> build_stream(const std::optional<std::string>& id, std::shared_ptr<Sink> sink,
                           std::shared_ptr<std::atomic<bool>> flush) {
  auto host = oa::default_host();
  auto device = VTRY(open_device(*host, id));
  Opened opened = id_text(*device);
  auto config = VTRY_CTX(device->default_input_config(), "reading the microphone's default format");
  if (config.channels == 0)
    return Error("the microphone has no channels").context("reading the microphone's default format");
  // Tap makes at most one output sample per input. At 8,000 Hz its step would be 2, yet each input
  // would still give one sample: 8,000 a second where 16,000 are due.
  if (config.sample_rate < kMinInputRate) config.sample_rate = kMinInputRate;
  if (!buildable(config.format))
    return Error(fmt::format("unsupported microphone sample format: {}", oa::format_name(config.format)));

  const std::size_t channels = config.channels;
  // The Tap moves into the callback, so its running state lives as long as the callback and
  // carries over from one buffer to the next.
  auto data = [tap = Tap(config.sample_rate, std::move(sink), std::move(flush)),
               channels](oa::InputSamples samples) mutable {
    std::visit([&](auto span) { tap.feed(span, channels); }, samples);
  };
  auto error = [](const Error& e) { log::error(kTarget, "microphone stream error: {}", e.chain()); };
  auto stream = VTRY_CTX(device->build_input_stream(config, std::move(data), std::move(error)),
                         "opening the microphone");
  return Built{std::move(stream), std::move(opened)};
}

// The audio thread's ends of the four channels. The thread owns them all, so they close when it
// returns, and a caller waiting for an answer wakes up with none.
struct ThreadEnds {
  std::optional<std::string> requested;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<std::atomic<bool>> flush;
  rt::Sender<Result<Opened>> ready;
  rt::Receiver<Unit> start;
  rt::OneshotSender<Result<void>> started;
  rt::Receiver<Unit> stop;
};

// The order is fixed: report the open on ready, wait for start, report the play on started, then
// hold the stream until stop closes. Each early return destroys the stream on this thread.
void run_audio_thread(ThreadEnds ends) {
  auto built = build_stream(ends.requested, ends.sink, ends.flush);
  if (!built) {
    ends.ready.send(std::move(built).error());
    return;
  }
  auto stream = std::move(built->stream);
  ends.ready.send(std::move(built->opened));
  ends.ready = {};
  if (!ends.start.recv_blocking()) return;  // the Prepared was dropped
  if (auto played = stream->play(); !played) {
    ends.started.send(std::move(played).error().context("starting the microphone"));
    return;
  }
  ends.started.send(ok());
  // Nothing is ever sent on stop: the last sender going is the signal.
  while (ends.stop.recv_blocking()) {
  }
}

}  // namespace

// Holds the sending end of the stop channel. Moving a Capture moves this pointer, so the stream
// ends with the last holder and not with a moved-from object.
struct Capture::Stop {
  rt::Sender<Unit> sender;
};

// Needed only until the stream plays. Dropping an unstarted Prepared drops the start sender, which
// wakes the waiting thread and lets it close the device.
struct Prepared::Link {
  rt::OneshotSender<Unit> start;
  rt::Receiver<Result<void>> started;
};

Capture::Capture(std::unique_ptr<Stop> stop, std::shared_ptr<Sink> sink,
                 std::shared_ptr<std::atomic<bool>> flush)
    : stop_(std::move(stop)), sink_(std::move(sink)), flush_(std::move(flush)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

Result<Prepared> Capture::prepare(std::optional<std::string> device) {
  auto flush = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<Sink>();
  auto [ready_tx, ready_rx] = rt::channel<Result<Opened>>();
  auto [start_tx, start_rx] = rt::oneshot<Unit>();
  auto [started_tx, started_rx] = rt::oneshot<Result<void>>();
  auto [stop_tx, stop_rx] = rt::channel<Unit>();

  // The device name, sink and flag are copied here because the Prepared and its Capture need them
  // too; each channel end goes to one side alone.
  ThreadEnds ends{device,           sink, flush, std::move(ready_tx), std::move(start_rx),
                  std::move(started_tx), std::move(stop_rx)};
  auto spawned = spawn_thread("velmorin-audio", [ends = std::move(ends)]() mutable {
    run_audio_thread(std::move(ends));
  });
  if (!spawned) return std::move(spawned).error().context("spawning the audio thread");

  // No answer means the thread went away without reporting; an answer that holds an error means
  // the device could not be opened.
  auto answer = ready_rx.recv_blocking();
  if (!answer) return Error("the audio thread stopped before it started");
  if (!*answer) return std::move(*answer).error();

  Capture capture(std::make_unique<Stop>(Stop{std::move(stop_tx)}), std::move(sink), std::move(flush));
  auto link = std::make_unique<Prepared::Link>(Prepared::Link{std::move(start_tx), std::move(started_rx)});
  return Prepared(std::move(capture), std::move(device), answer->take(), std::move(link));
}

void Capture::adopt(PreRollSink on_preroll, FrameSink on_frame) {
  // Tap::emit takes the same mutex, so no frame can fall between the pre-roll and the first
  // forwarded frame. on_preroll runs under this lock: it holds up the audio callback and must not
  // call adopt, since the mutex is not recursive.
  std::lock_guard lock(sink_->m);
  auto before = std::exchange(sink_->state, Sink::Forwarding{std::move(on_frame)});
  if (auto* buffering = std::get_if<Sink::Buffering>(&before)) {
    on_preroll(buffering->queue.take());
  } else {
    on_preroll({});
  }
  // The consumer that was there is dropped here, still under the lock.
}

// The flag is looked at when the next buffer arrives, so it stays set for as long as the device
// delivers none.
void Capture::request_flush() { flush_->store(true, std::memory_order_release); }

bool Capture::flush_pending() const { return flush_->load(std::memory_order_acquire); }

Prepared::Prepared(Capture capture, std::optional<std::string> requested,
                   std::optional<std::string> opened, std::unique_ptr<Link> link)
    : capture_(std::move(capture)),
      requested_(std::move(requested)),
      opened_(std::move(opened)),
      link_(std::move(link)) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

Result<Capture> Prepared::start() && {
  // Every failure below drops `self`, so the audio thread closes the stream and ends.
  Prepared self = std::move(*this);
  auto host = oa::default_host();
  Opened now;
  if (auto device = open_device(*host, self.requested_)) now = id_text(**device);
  // The request is resolved anew and compared with what was opened. If the chosen microphone was
  // unplugged since, the default one resolves instead and the start is refused; the same happens
  // if it was missing before and is back now. Two unreadable identifiers count as equal.
  if (now ? now != self.opened_ : self.opened_.has_value())
    return Error("the microphone changed after the capture was prepared");

  if (!self.link_->start.send(Unit{}))
    return Error("the prepared microphone closed before it was started");
  auto started = self.link_->started.recv_blocking();
  if (!started) return Error("the audio thread stopped before the microphone started");
  if (!*started) return std::move(*started).error();
  // Moving the Capture out keeps the stop sender alive, while the rest of self, no longer needed,
  // is dropped.
  return std::move(self.capture_);
}

std::vector<InputDevice> input_devices() {
  auto host = oa::default_host();
  std::optional<oa::DeviceId> default_id;
  // If the default device or its identifier cannot be read, the list is still built and no entry
  // is marked as default.
  if (auto d = host->default_input_device(); d && *d) {
    if (auto id = (*d)->id()) default_id = id.take();
  }
  auto devices = host->devices();
  if (!devices) return {};
  std::vector<InputDevice> out;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    auto id = device->id();
    // A device without an identifier could not be passed to prepare, so it is left out.
    if (!id) continue;
    auto name = device->name();
    if (!name) {
      log::warn(kTarget, "skipping a microphone ({}) whose name could not be read: {}", id->text(),
                name.error().chain());
      continue;
    }
    out.push_back(InputDevice{id->text(), name.take(), default_id && *id == *default_id});
  }
  return out;
}

void input_device_available() {
  auto host = oa::default_host();
  auto device = host->default_input_device();
  if (!device || !*device) return;
  auto config = (*device)->default_input_config();
  if (!config || !buildable(config->format)) return;
  // The samples are discarded, so the device's own rate is used unchanged. The stream closes when
  // this function returns, right after play.
  auto stream = (*device)->build_input_stream(*config, [](oa::InputSamples) {}, [](const Error&) {});
  if (!stream) return;
  (void)(*stream)->play();
}

}  // namespace velmorin::audio
