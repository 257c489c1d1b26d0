/*
 * Lists, opens and runs microphones and outputs through the PulseAudio client library. PulseHost
 * keeps one Connection and makes a new one when it has died; the devices it returns and their
 * streams share ownership of it. A query puts a small record on the stack, hands its address to a
 * library callback and waits in Connection::finish until the callback marks it finished and
 * signals. Audio moves on the loop's thread, where on_read and on_write call the user's callbacks.
 * A built stream stays paused until play().
 */
#include "os/audio_pulse.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/duration.hpp"

namespace velmorin::os::audio {

namespace {

constexpr std::string_view kHostName = "pulse";

// One client connection: a threaded main loop and its context. Every call into the library
// is made with the loop locked; callbacks run on the loop's thread with the lock held.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The loop is stopped first, with its lock not held, since stopping joins the loop's thread and
  // that thread may need the lock. After that no callback can run, so the context is taken down
  // without locking. The null checks cover an open() that failed part way.
  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  static Result<std::shared_ptr<Connection>> open(const PulseOptions& options) {
    auto c = std::make_shared<Connection>(options.timeout);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Error("could not start the audio client");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Velmorin Desktop");
    if (!c->ctx_) return Error("could not start the audio client");
    // The callback keeps the bare address of this object, so it must not move. Set before the
    // thread starts, it needs no lock yet.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) return Error("could not start the audio client");

    // Declared after `c`, so an early return unlocks before the last reference goes and the
    // destructor stops the loop.
    auto lock = c->lock();
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(c->ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return c->failure("could not connect to the audio server");
    bool settled = c->wait([&] {
      auto s = pa_context_get_state(c->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return c->timed_out();
    if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY)
      return c->failure("could not connect to the audio server");
    return c;
  }

  class Lock {
   public:
    // On the loop's own thread the lock is already held and the library forbids taking it again,
    // so loop_ stays null and both lock and unlock are skipped.
    explicit Lock(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
      if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (loop_) pa_threaded_mainloop_unlock(loop_);
    }

   private:
    pa_threaded_mainloop* loop_;
  };

  Lock lock() { return Lock(loop_); }

  // With the lock held: whether the context still works (a dead server fails it).
  bool alive() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // With the lock held: waits until `done()` holds, at most the time limit. False on time-out.
  template <class Pred>
  bool wait(Pred done) {
    // pa_threaded_mainloop_wait gives up the lock while it sleeps, so that callbacks can run, and
    // takes it again before it returns. A signal may be meant for another waiter, so the condition
    // is tested after each one. Not to be called on the loop's own thread, which would wait for
    // itself.
    if (done()) return true;
    // The timer ends the wait even if the server stays silent. It holds the address of `d` on this
    // stack frame, so it is freed before the return. A limit of 5000 ms is due 5,000,000
    // microseconds from now.
    Deadline d{loop_, false};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC,
        &Connection::on_deadline, &d);
    while (!done() && !d.passed) pa_threaded_mainloop_wait(loop_);
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    // Asked once more, so an answer that arrived together with the deadline still counts.
    return done();
  }

  // With the lock held: runs `op` (whose callback sets `finished` and signals) to its end.
  Result<void> finish(pa_operation* op, const bool& finished, std::string_view what) {
    if (!op) return failure(what);
    bool done = wait([&] { return finished; });
    // The callback writes into a record on the caller's stack. Cancelling keeps a late answer from
    // reaching it after the caller has returned.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return timed_out();
    return ok();
  }

  Error failure(std::string_view what) const {
    return Error(fmt::format("{}: {}", what, pa_strerror(pa_context_errno(ctx_))));
  }
  Error timed_out() const {
    return Error(fmt::format("the audio server did not answer within {}", seconds_text(timeout_)));
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* ctx() const { return ctx_; }

 private:
  struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed;
  };

  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* d) {
    auto* deadline = static_cast<Deadline*>(d);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
  }

  // The limit applies to each wait afresh. devices() makes two queries, so at 5000 ms it can block
  // for about 10 s, besides up to 5 s for connecting.
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The format in which the server hands over a device's audio without loss: 16-bit for 16-bit
// and narrower devices, float for everything else (the server converts).
SampleFormat native_format(pa_sample_format_t f) {
  // A 24-bit device falls to the default: a float has 24 bits of significand and holds its samples
  // exactly.
  switch (f) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    default: return SampleFormat::F32;
  }
}

Result<pa_sample_format_t> server_format(SampleFormat f) {
  switch (f) {
    // NE is the machine's own byte order, so the callbacks can use the buffers as int16_t or float
    // without swapping bytes.
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return Error(fmt::format("unsupported sample format: {}", format_name(f)));
  }
}

std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::F32 ? 4 : 2; }

class PulseStream final : public Stream {
 public:
  PulseStream(ConnectionPtr conn, SampleFormat format, std::uint16_t channels)
      : conn_(std::move(conn)), format_(format), channels_(channels) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Taking the lock waits for a callback in progress on the loop's thread to end; release() then
  // cuts the callbacks off before the members they use are destroyed.
  ~PulseStream() override {
    auto lock = conn_->lock();
    release();
  }

  // `device_map`: the device's own channel positions. The server converts between a stream and
  // its device by position, so a stream in the default map for its channel count on a device
  // whose channels are labelled otherwise ("aux0", "aux1" of a USB interface's pro profile)
  // would meet no channel of the same name and carry silence.
  static Result<std::unique_ptr<Stream>> build(ConnectionPtr conn, const std::string& device,
                                               const pa_channel_map& device_map, bool input,
                                               const StreamConfig& config, InputCallback in,
                                               OutputCallback out, ErrorCallback error) {
    pa_sample_spec spec{};
    spec.format = VTRY(server_format(config.format));
    spec.rate = config.sample_rate;
    // The cast can wrap: 258 channels would become 2, a valid count. So the test below looks at
    // config.channels, not at the narrowed value.
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return Error(fmt::format("the audio server cannot open {} channels at {} Hz",
                               config.channels, config.sample_rate));
    // The map must have as many positions as the stream has channels. A two-channel stream on a
    // two-channel device keeps the device's map; a mono stream on it gets the default one.
    pa_channel_map map = device_map;
    if (map.channels != spec.channels || !pa_channel_map_valid(&map))
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    // Owned from here on, so an early return destroys it. The lock taken below is released first,
    // and the destructor then takes it for itself.
    auto stream = std::unique_ptr<PulseStream>(new PulseStream(conn, config.format, config.channels));
    stream->in_ = std::move(in);
    stream->out_ = std::move(out);
    stream->error_ = std::move(error);

    auto lock = conn->lock();
    // A device keeps the connection it was found on, which may have died since.
    if (!conn->alive()) return conn->failure("the audio server connection is gone");
    pa_stream* s = pa_stream_new(conn->ctx(), input ? "Velmorin microphone" : "Velmorin cue",
                                 &spec, &map);
    if (!s) return conn->failure("could not make an audio stream");
    stream->s_ = s;
    pa_stream_set_state_callback(s, &PulseStream::on_state, stream.get());

    // All ones leaves a value to the server. Below, just the field that sets the latency of this
    // direction is replaced.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int rc;
    // Corked means paused until play(). ADJUST_LATENCY asks the server to fit the device's own
    // latency too, so that the total comes near the size requested below.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (input) {
      // 20 ms at 48000 Hz in 16-bit mono is 960 frames, or 1920 bytes.
      attr.fragsize = static_cast<std::uint32_t>(
          pa_usec_to_bytes(static_cast<pa_usec_t>(kPulseFragment.count()) * PA_USEC_PER_MSEC, &spec));
      pa_stream_set_read_callback(s, &PulseStream::on_read, stream.get());
      // Stay on the device that was opened, so that what was reported is what records.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
      rc = pa_stream_connect_record(s, device.c_str(), &attr, flags);
    } else {
      // 40 ms at 48000 Hz in stereo float is 1920 frames of 8 bytes, or 15360 bytes.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(
          static_cast<pa_usec_t>(kPulsePlaybackLatency.count()) * PA_USEC_PER_MSEC, &spec));
      pa_stream_set_write_callback(s, &PulseStream::on_write, stream.get());
      rc = pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return conn->failure("could not open the audio stream");
    bool settled = conn->wait([s] {
      auto st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return conn->timed_out();
    if (pa_stream_get_state(s) != PA_STREAM_READY) return conn->failure("could not open the audio stream");
    // From here on_state reports a failure through error_. Before this, build() returns it
    // instead, so the caller does not hear of it twice.
    stream->ready_ = true;
    return std::unique_ptr<Stream>(std::move(stream));
  }

  // Uncorks the stream and blocks until the server confirms, so it must not be called from a
  // callback on the loop's thread.
  Result<void> play() override {
    auto lock = conn_->lock();
    if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY)
      return Error("the audio stream is no longer open");
    Done done{conn_.get()};
    auto* op = pa_stream_cork(s_, 0, &PulseStream::on_success, &done);
    VTRY(conn_->finish(op, done.finished, "could not start the audio stream"));
    // The answer can arrive and still be a refusal; finish() knows just that it arrived.
    if (!done.success) return conn_->failure("could not start the audio stream");
    return ok();
  }

 private:
  struct Done {
    Connection* conn;
    bool finished = false;
    bool success = false;
  };

  // With the lock held. After it no callback of this stream runs again.
  void release() {
    if (!s_) return;
    // Cleared before the disconnect, which changes the state and would otherwise call on_state on
    // an object being destroyed.
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    // A stream that has failed or ended cannot be disconnected, but its reference still has to be
    // given up.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
  }

  static void on_success(pa_stream*, int success, void* d) {
    auto* done = static_cast<Done*>(d);
    done->finished = true;
    done->success = success != 0;
    done->conn->signal();
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->conn_->signal();
    // failed_ limits error_ to one call. The handler runs on the loop's thread with the lock held,
    // so a slow one holds up the other streams of this connection.
    if (me->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED && me->error_ && !me->failed_) {
      me->failed_ = true;
      me->error_(me->conn_->failure("the audio stream failed"));
    }
  }

  template <class T>
  void deliver(const void* data, std::size_t bytes) {
    // Counts samples, not frames: 1920 bytes of int16_t are 960 samples, channels interleaved. The
    // span is valid only during the call, because on_read then drops the block.
    std::size_t n = bytes / sizeof(T);
    const T* p = static_cast<const T*>(data);
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
      // The server's blocks are aligned in practice; copy rather than read unaligned.
      scratch_.resize(n * sizeof(T));
      std::memcpy(scratch_.data(), data, n * sizeof(T));
      p = reinterpret_cast<const T*>(scratch_.data());
    }
    in_(std::span<const T>(p, n));
  }

  // The byte count passed in is ignored: each peek gives one fragment and several may be queued,
  // so the loop runs until nothing is readable.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      // A hole (no data for this stretch) is dropped, never read.
      if (data && me->in_) {
        if (me->format_ == SampleFormat::I16) {
          me->deliver<std::int16_t>(data, bytes);
        } else {
          me->deliver<float>(data, bytes);
        }
      }
      // A hole has to be dropped as well: it has a length but no data, and the next peek would
      // return it again.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, std::size_t wanted, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const std::size_t frame = sample_bytes(me->format_) * me->channels_;
    while (wanted >= frame) {
      void* data = nullptr;
      std::size_t bytes = wanted;
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
      // Whole frames keep the channels in step. With 8-byte frames and 100 bytes wanted, 96 are
      // written; the 4 left are less than a frame and end the loop.
      bytes -= bytes % frame;
      if (bytes == 0) {
        // A block once begun has to be written or cancelled.
        pa_stream_cancel_write(s);
        return;
      }
      if (me->format_ == SampleFormat::I16) {
        me->out_(std::span<std::int16_t>(static_cast<std::int16_t*>(data), bytes / 2));
      } else {
        me->out_(std::span<float>(static_cast<float*>(data), bytes / 4));
      }
      // The whole block is sent, so out_ has to fill all of its span, with zeros where it has no
      // sound. The memory came from begin_write and belongs to the library, hence no free
      // function.
      pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
      // The server may grant more or less than requested. After a smaller block the loop goes on
      // with the rest; after a larger one, subtracting would wrap the unsigned count.
      wanted = bytes >= wanted ? 0 : wanted - bytes;
    }
  }

  ConnectionPtr conn_;  // first: outlives the stream it holds
  pa_stream* s_ = nullptr;
  SampleFormat format_;
  std::uint16_t channels_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<std::byte> scratch_;
};

// Holds copies, since the library's own structure and strings are valid only during the callback.
struct Info {
  bool input;
  std::string name;
  std::string description;
  pa_sample_spec spec;
  pa_channel_map map;  // the device's own channel positions; its streams are opened in them
};

// One source or one sink, hence one direction. When its connection dies, building a stream fails
// and the device has to be looked up again through the host.
class PulseDevice final : public Device {
 public:
  PulseDevice(ConnectionPtr conn, Info info) : conn_(std::move(conn)), info_(std::move(info)) {}

  Result<DeviceId> id() const override { return DeviceId{std::string(kHostName), info_.name}; }
  Result<std::string> name() const override { return info_.description; }
  bool supports_input() const override { return info_.input; }
  bool supports_output() const override { return !info_.input; }

  Result<StreamConfig> default_input_config() const override {
    if (!info_.input) return Error("the device has no input");
    return config();
  }
  Result<StreamConfig> default_output_config() const override {
    if (info_.input) return Error("the device has no output");
    return config();
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     InputCallback data,
                                                     ErrorCallback error) override {
    if (!info_.input) return Error("the device has no input");
    return PulseStream::build(conn_, info_.name, info_.map, true, config, std::move(data), {},
                              std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      OutputCallback data,
                                                      ErrorCallback error) override {
    if (info_.input) return Error("the device has no output");
    return PulseStream::build(conn_, info_.name, info_.map, false, config, {}, std::move(data),
                              std::move(error));
  }

 private:
  StreamConfig config() const {
    return StreamConfig{info_.spec.channels, info_.spec.rate, native_format(info_.spec.format)};
  }
  ConnectionPtr conn_;
  Info info_;
};

// Collects the answers of one introspection request.
struct Listing {
  explicit Listing(Connection* c) : conn(c) {}
  Connection* conn;
  std::vector<Info> found;
  bool finished = false;
  bool missing = false;  // the server knows no such device
  std::optional<Error> error;

  void end(int eol) {
    // A negative eol is a failure, a positive one the end of the list. An unknown device is kept
    // apart from errors, since lookup() answers it with an empty pointer.
    if (eol < 0) {
      if (pa_context_errno(conn->ctx()) == PA_ERR_NOENTITY) {
        missing = true;
      } else {
        error = conn->failure("the audio server could not list its devices");
      }
    }
    finished = true;
    conn->signal();
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* l = static_cast<Listing*>(self);
    // Tested before `i` is read, as the closing call carries no entry.
    if (eol != 0) return l->end(eol);
    // A monitor records what an output plays: it is not a microphone.
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    l->found.push_back(
        Info{true, i->name, i->description ? i->description : "", i->sample_spec, i->channel_map});
  }
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* l = static_cast<Listing*>(self);
    if (eol != 0) return l->end(eol);
    l->found.push_back(
        Info{false, i->name, i->description ? i->description : "", i->sample_spec, i->channel_map});
  }
};

struct Defaults {
  explicit Defaults(Connection* c) : conn(c) {}
  Connection* conn;
  bool finished = false;
  std::string source;
  std::string sink;

  static void on_info(pa_context*, const pa_server_info* i, void* self) {
    auto* d = static_cast<Defaults*>(self);
    if (i) {
      d->source = i->default_source_name ? i->default_source_name : "";
      d->sink = i->default_sink_name ? i->default_sink_name : "";
    }
    d->finished = true;
    d->conn->signal();
  }
};

// Connects at the first query. Queries call connection() before they take the loop's lock, since
// connection() takes m_ and then that lock; the opposite order could deadlock two threads.
class PulseHost final : public Host {
 public:
  explicit PulseHost(PulseOptions options) : options_(std::move(options)) {}

  Result<DevicePtr> default_input_device() override { return default_device(true); }
  Result<DevicePtr> default_output_device() override { return default_device(false); }

  Result<std::vector<DevicePtr>> devices() override {
    auto conn = VTRY(connection());
    auto lock = conn->lock();
    std::vector<DevicePtr> out;
    for (bool input : {true, false}) {
      Listing l{conn.get()};
      auto* op = input ? pa_context_get_source_info_list(conn->ctx(), &Listing::on_source, &l)
                       : pa_context_get_sink_info_list(conn->ctx(), &Listing::on_sink, &l);
      VTRY(conn->finish(op, l.finished, "the audio server could not list its devices"));
      if (l.error) return *l.error;
      for (auto& info : l.found) out.push_back(std::make_shared<PulseDevice>(conn, std::move(info)));
    }
    return out;
  }

  Result<DevicePtr> find_device(const DeviceId& id) override {
    if (id.host != kHostName) return DevicePtr{};
    auto conn = VTRY(connection());
    auto lock = conn->lock();
    // An id does not tell the direction, so a source of that name is tried before a sink.
    for (bool input : {true, false}) {
      auto found = VTRY(lookup(*conn, conn, id.name, input));
      if (found) return found;
    }
    return DevicePtr{};
  }

 private:
  Result<DevicePtr> default_device(bool input) {
    auto conn = VTRY(connection());
    auto lock = conn->lock();
    Defaults d{conn.get()};
    auto* op = pa_context_get_server_info(conn->ctx(), &Defaults::on_info, &d);
    VTRY(conn->finish(op, d.finished, "the audio server could not say its defaults"));
    // The default is resolved to the device's own name, so that a later change of the
    // server's default is a different device.
    const std::string& name = input ? d.source : d.sink;
    if (name.empty()) return DevicePtr{};
    return lookup(*conn, conn, name, input);
  }

  // With the lock held.
  static Result<DevicePtr> lookup(Connection& c, const ConnectionPtr& conn, const std::string& name,
                                  bool input) {
    Listing l{&c};
    auto* op = input ? pa_context_get_source_info_by_name(c.ctx(), name.c_str(), &Listing::on_source, &l)
                     : pa_context_get_sink_info_by_name(c.ctx(), name.c_str(), &Listing::on_sink, &l);
    VTRY(c.finish(op, l.finished, "the audio server could not look up a device"));
    if (l.error) return *l.error;
    // The list is also empty when the name belongs to a monitor, which on_source leaves out. So a
    // default source that is a monitor counts as no microphone.
    if (l.missing || l.found.empty()) return DevicePtr{};
    return DevicePtr(std::make_shared<PulseDevice>(conn, std::move(l.found.front())));
  }

  // The live connection, made anew when the server went away.
  Result<ConnectionPtr> connection() {
    // Held while connecting, so two threads do not both open a connection: the second waits and
    // finds the first one's.
    std::lock_guard guard(m_);
    if (conn_) {
      // Released at the end of this block, before the reset below may run the destructor, which
      // must not stop a loop while its lock is held.
      auto lock = conn_->lock();
      if (conn_->alive()) return conn_;
    }
    // Gives up just the host's share: devices and streams made earlier keep the old connection
    // until they go. If open() fails, conn_ stays empty and the next call tries again.
    conn_.reset();
    auto fresh = Connection::open(options_);
    if (!fresh) return std::move(fresh).error();
    conn_ = fresh.take();
    return conn_;
  }

  PulseOptions options_;
  std::mutex m_;
  ConnectionPtr conn_;
};

}  // namespace

// Does not contact the server, so it returns a host even when none is running; the first query
// then reports the error.
std::shared_ptr<Host> make_pulse_host(PulseOptions options) {
  return std::make_shared<PulseHost>(std::move(options));
}

}  // namespace velmorin::os::audio
