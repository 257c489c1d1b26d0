/*
 * Runs one dictation against the recogniser. start builds a Job and spawns run on a strand;
 * session connects, sends the context, then loops over one Inbox fed by the socket reader, the
 * engine's ControlSender and a timer. Audio goes out and results are absorbed into a Transcript
 * until Finish; then outstanding words are awaited for a limited time and the text goes back
 * through the oneshot. A failure before Finish makes run deliver an empty text instead. The Inbox
 * queues and the socket have no lock: the strand keeps their uses apart.
 */
#include "stream/stream.hpp"

#include <array>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/co_result.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "stream/socket.hpp"
#include "wav/wav.hpp"

namespace velmorin::stream {

namespace asio = boost::asio;

namespace detail {

struct ControlClosed {};
struct SocketRead {
  Result<std::optional<Message>> result;
};
struct Tick {};
struct Deadline {};
using Event = std::variant<Control, ControlClosed, SocketRead, Tick, Deadline>;

// The engine's end of the task's inbox; when the last copy of its sender goes, the task hears
// it as Finish.
struct ControlPort {
  explicit ControlPort(rt::Sender<Event> sender) : tx(std::move(sender)) {}
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;
  // The inbox, the reader and the alarms hold senders of their own, so the channel does not end
  // when the engine lets go; this event tells the session instead. Copying is deleted so that one
  // port sends it once.
  ~ControlPort() { tx.send(Event{ControlClosed{}}); }
  rt::Sender<Event> tx;
};

}  // namespace detail

namespace {

using detail::ControlClosed;
using detail::Deadline;
using detail::Event;
using detail::SocketRead;
using detail::Tick;
using Clock = std::chrono::steady_clock;

// Sent in the context's "format" key exactly as the service's recogniser receives it today.
constexpr std::string_view kFormat = "\"structured medical dictation\"}";
constexpr std::string_view kDefaultSubject = "Medical";

// application/x-www-form-urlencoded as browsers serialise it.
void form_encode(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned so that the shift below indexes kHex correctly for non-ASCII text:
  // the UTF-8 byte 0xC3 gives 12 and 3, hence %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// The three sources the session waits on. Everything that happens arrives here in one channel;
// when several sources have something ready, the one looked at first is drawn at random each
// time so that a busy source cannot starve the others. Used on the session's strand only.
class Inbox {
 public:
  Inbox() : rng_(std::random_device{}()) {
    auto [tx, rx] = rt::channel<Event>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  const rt::Sender<Event>& sender() const { return tx_; }
  // From here on every send to the inbox fails, the engine's included.
  void close() {
    rt::Receiver<Event> gone = std::move(rx_);
    for (auto& q : ready_) q.clear();
  }

  rt::Task<Event> next() {
    for (;;) {
      // Waits only when nothing is queued, then moves everything that has arrived into the queues,
      // so the draw below sees all the waiting sources.
      if (empty()) {
        auto op = rx_.recv();
        if (auto e = co_await std::move(op)) put(std::move(*e));
      }
      while (auto e = rx_.try_recv()) put(std::move(*e));
      // With first = 2 the queues are looked at in the order 2, 0, 1. Within one source the order
      // of arrival is kept, which the audio relies on.
      std::size_t first = std::uniform_int_distribution<std::size_t>(0, kSources - 1)(rng_);
      for (std::size_t k = 0; k < kSources; ++k) {
        auto& q = ready_[(first + k) % kSources];
        if (q.empty()) continue;
        Event e = std::move(q.front());
        q.pop_front();
        co_return e;
      }
    }
  }

 private:
  static constexpr std::size_t kSources = 3;  // socket, engine, timer

  static std::size_t source(const Event& e) {
    if (std::holds_alternative<SocketRead>(e)) return 0;
    // Both share a queue, so a ControlClosed is read only after the audio sent before it.
    if (std::holds_alternative<Control>(e) || std::holds_alternative<ControlClosed>(e)) return 1;
    return 2;
  }
  bool empty() const {
    for (const auto& q : ready_)
      if (!q.empty()) return false;
    return true;
  }
  void put(Event e) { ready_[source(e)].push_back(std::move(e)); }

  rt::Sender<Event> tx_;
  rt::Receiver<Event> rx_;
  std::array<std::deque<Event>, kSources> ready_;
  std::minstd_rand rng_;
};

rt::Task<void> ring(std::shared_ptr<asio::steady_timer> timer, rt::Sender<Event> tx,
                    rt::Duration period, bool repeat) {
  for (;;) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelling the timer ends the pending wait with an error, which is how an Alarm stops its
    // ring. The coroutine shares ownership of the timer, so it may finish after the Alarm is gone.
    if (ec) co_return;
    if (!tx.send(repeat ? Event{Tick{}} : Event{Deadline{}}) || !repeat) co_return;
    // Counts from the last expiry and not from now, so late wake-ups do not add up: a 30 s period
    // gives 30, 60, 90.
    timer->expires_at(timer->expiry() + period);
  }
}

// A timer that posts Tick at a fixed period (never reset by traffic), or Deadline once.
// Stops when it goes out of scope.
class Alarm {
 public:
  Alarm(rt::Executor ex, const rt::Sender<Event>& tx, rt::Duration period, bool repeat)
      : timer_(std::make_shared<asio::steady_timer>(ex, period)) {
    asio::co_spawn(ex, ring(timer_, tx, period, repeat), asio::detached);
  }
  ~Alarm() { timer_->cancel(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

rt::Task<void> read_socket(std::shared_ptr<Socket> socket, rt::Sender<Event> tx) {
  for (;;) {
    auto op = socket->receive();
    auto r = co_await std::move(op);
    // Worked out before r is moved into the event. Nothing more can be read after an error, an end
    // or a Close, so the loop stops there; it also stops once the inbox is closed.
    bool last = !r || !r->has_value() || (*r)->kind == Message::Kind::Close;
    if (!tx.send(Event{SocketRead{std::move(r)}}) || last) co_return;
  }
}

// Serves one dictation, as credentials and final_tx can be used only once. run's shared pointer
// keeps it alive; the Handle does not own it, so dropping the Handle does not destroy it.
struct Job {
  std::string language;
  CredentialsTask credentials;
  LineSink on_line;
  Options options;
  rt::OneshotSender<std::string> final_tx;
  std::shared_ptr<std::atomic<bool>> live;
  Inbox inbox;
};

struct Connected {
  std::shared_ptr<Socket> socket;
  api::Stt stt;
};

rt::Task<Result<Connected>> connect_once(CredentialsTask credentials, std::string language,
                                         Trust trust, rt::Executor ex, Clock::time_point deadline) {
  auto creds = co_await std::move(credentials);
  VCO_CHECK(creds);
  if (creds->stt.websocket_url.empty())
    co_return Error("this server does not advertise a recogniser socket");
  auto url = listen_url(creds->stt, creds->token, language);
  VCO_CHECK(url);
  auto address = parse_address(*url);
  VCO_CHECK_CTX(address, "opening the recogniser socket");
  auto op = open_socket(ex, address.take(), std::move(trust), deadline);
  auto socket = co_await std::move(op);
  VCO_CHECK_CTX(socket, "opening the recogniser socket");
  Connected c{socket.take(), std::move(creds->stt)};
  co_return c;
}

rt::Task<void> attempt(CredentialsTask credentials, std::string language, Trust trust,
                       rt::Executor ex, Clock::time_point deadline,
                       rt::OneshotSender<Result<Connected>> out) {
  std::optional<Result<Connected>> r;
  // An exception becomes an error here; this task runs detached, so connect would otherwise not
  // learn the reason.
  try {
    auto op = connect_once(std::move(credentials), std::move(language), std::move(trust), ex,
                           deadline);
    r.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    r.emplace(Error(e.what()));
  }
  out.send(std::move(*r));
}

// Credentials and opening run as a task of their own: whatever they wait on, the session
// stops waiting when the limit passes, and an attempt that finishes later is dropped.
rt::Task<Result<Connected>> connect(Job& job, rt::Executor strand) {
  auto limit = job.options.connect_limit;
  auto [tx, rx] = rt::oneshot<Result<Connected>>();
  asio::co_spawn(strand,
                 attempt(std::move(job.credentials), job.language,
                         Trust{job.options.extra_ca_pem}, strand, Clock::now() + limit,
                         std::move(tx)),
                 asio::detached);
  auto wait = rt::timeout(limit, rx.recv());
  auto got = co_await std::move(wait);
  // The outer layer is empty when the limit passed, the inner one when no value was delivered;
  // both give the message below. An attempt that failed in time passes its own error on.
  if (got && *got) co_return std::move(**got);
  co_return Error(fmt::format("the recogniser socket did not open within {}", seconds_text(limit)));
}

// Drops the connection on every way out of the session; after a clean close it is a no-op.
struct Hangup {
  std::shared_ptr<Socket> socket;
  ~Hangup() {
    if (socket) socket->abort();
  }
};

rt::Task<Result<std::string>> session(Job& job, rt::Executor strand) {
  auto connecting = connect(job, strand);
  auto connected = co_await std::move(connecting);
  VCO_CHECK(connected);
  auto socket = connected->socket;
  // Declared as soon as there is a socket, so that the early returns below reach it. The abort
  // also ends the pending receive of the reader, which holds its own pointer to the socket.
  Hangup hangup{socket};

  // The context must be the first frame. Audio the engine sends before this point waits in the
  // inbox until the loop below reads it.
  auto sending = socket->send_text(json::compact(context_payload(connected->stt)));
  auto context_sent = co_await std::move(sending);
  VCO_CHECK_CTX(context_sent, "sending the recognition context");

  job.live->store(true);
  Transcript transcript;
  asio::co_spawn(strand, read_socket(socket, job.inbox.sender()), asio::detached);
  Alarm keep_alive(strand, job.inbox.sender(), job.options.keep_alive_period, /*repeat=*/true);

  // The sends are awaited inside the loop, so no two of them overlap: a WebSocket stream takes one
  // write at a time.
  for (bool streaming = true; streaming;) {
    auto waiting = job.inbox.next();
    Event event = co_await std::move(waiting);
    if (auto* read = std::get_if<SocketRead>(&event)) {
      if (!read->result)
        co_return std::move(read->result).error().context("the recogniser socket failed");
      if (!read->result->has_value())
        co_return Error("the recogniser socket ended before the dictation did");
      if (!absorb(**read->result, transcript, job.on_line))
        co_return Error("the recogniser closed the socket before the dictation ended");
    } else if (auto* control = std::get_if<Control>(&event)) {
      if (auto* audio = std::get_if<Control::Audio>(&control->message)) {
        auto op = socket->send_binary(wav::samples_to_le_bytes(audio->samples));
        auto sent = co_await std::move(op);
        VCO_CHECK_CTX(sent, "sending audio to the recogniser");
      } else {
        streaming = false;
      }
    } else if (std::holds_alternative<ControlClosed>(event)) {
      streaming = false;
    } else if (std::holds_alternative<Tick>(event)) {
      auto op = socket->send_binary(std::vector<std::uint8_t>(kKeepAliveBytes, 0));
      auto sent = co_await std::move(op);
      VCO_CHECK_CTX(sent, "keeping the recogniser socket alive");
    }
  }

  // Outstanding words: wait a little for the final result of the interim last shown. Errors
  // here only end the wait; what was committed stands.
  bool open = true;
  if (transcript.pending()) {
    // One alarm for the whole drain: results that arrive do not extend it, so even a steady flow
    // of interims ends at the limit.
    Alarm deadline(strand, job.inbox.sender(), job.options.drain_limit, /*repeat=*/false);
    while (transcript.pending()) {
      auto waiting = job.inbox.next();
      Event event = co_await std::move(waiting);
      if (std::holds_alternative<Deadline>(event)) {
        log::info(kTarget, "the recogniser still had words outstanding after {}",
                  seconds_text(job.options.drain_limit));
        break;
      }
      auto* read = std::get_if<SocketRead>(&event);
      // Keep-alive ticks land here as well, so no more audio goes out once the dictation has
      // ended.
      if (!read) continue;  // the engine's messages after Finish are not read
      if (!read->result || !read->result->has_value() ||
          !absorb(**read->result, transcript, job.on_line)) {
        // The socket has ended or failed, so there is no one to exchange Close frames with. After
        // a Deadline open stays true and the closing handshake still takes place.
        open = false;
        break;
      }
    }
  }
  if (open) {
    auto closing = socket->close();
    (void)co_await std::move(closing);
  }
  co_return transcript.text();
}

rt::Task<void> run(std::shared_ptr<Job> job, rt::Executor strand) {
  std::optional<Result<std::string>> outcome;
  try {
    auto op = session(*job, strand);
    outcome.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    outcome.emplace(Error(e.what()));
  }
  std::string text;
  if (*outcome) {
    text = outcome->take();
  } else {
    log::warn(kTarget, "live dictation unavailable, the recording will be uploaded instead: {}",
              outcome->error().chain());
  }
  // The order matters to whoever waits for the text: when it arrives, is_live already gives false,
  // the sink has had its last, empty line and ControlSender::send fails.
  job->live->store(false);
  if (job->on_line) job->on_line(Line{});
  job->inbox.close();
  job->final_tx.send(std::move(text));
}

}  // namespace

bool ControlSender::send(Control message) const {
  return port_ && port_->tx.send(Event{std::move(message)});
}

std::optional<rt::Receiver<std::string>> Handle::take_final_text() {
  std::lock_guard lock(final_text_mutex);
  auto out = std::move(final_text);
  // Moving out of an optional leaves it engaged with a moved-from receiver; without the reset a
  // second caller would get that instead of nothing.
  final_text.reset();
  return out;
}

std::shared_ptr<Handle> start(std::string language, CredentialsTask credentials,
                              LineSink on_line, Options options) {
  auto [final_tx, final_rx] = rt::oneshot<std::string>();
  auto job = std::make_shared<Job>();
  job->language = std::move(language);
  job->credentials = std::move(credentials);
  job->on_line = std::move(on_line);
  job->options = std::move(options);
  job->final_tx = std::move(final_tx);
  // Shared with the Handle and not a plain member, so that is_live still works after the Job is
  // gone.
  job->live = std::make_shared<std::atomic<bool>>(false);

  auto handle = std::make_shared<Handle>();
  handle->control = ControlSender(std::make_shared<detail::ControlPort>(job->inbox.sender()));
  handle->final_text.emplace(std::move(final_rx));
  handle->live = job->live;

  rt::Executor strand = asio::make_strand(rt::Runtime::global().executor());
  rt::Runtime::global().spawn(asio::co_spawn(strand, run(job, strand), asio::use_awaitable));
  return handle;
}

Result<std::string> listen_url(const api::Stt& stt, std::string_view token,
                               std::string_view language) {
  std::string_view base = stt.websocket_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed)
    return Error(parsed.error().message())
        .context(fmt::format("{} is not a usable recogniser URL", base));
  boost::urls::url u(*parsed);
  // Slashes are stripped again on the path, since a base with a query does not end in its path:
  // /stt/?a=1 becomes /stt/v1/listen with a=1 kept.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/listen";
  u.set_encoded_path(path);

  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  // After an existing query a=1 the result starts a=1&access_token= and goes on in this order;
  // encounter_id is sent with an empty value.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"access_token", token}, {"encounter_id", ""}, {"language", language},
      {"env", stt.environment}, {"service", stt.service}};
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    form_encode(query, key);
    query += '=';
    form_encode(query, value);
  }
  // The query is already percent-encoded; the plain set_query would encode its percent signs once
  // more.
  u.set_encoded_query(query);
  u.remove_fragment();
  return std::string(u.buffer());
}

json::Value context_payload(const api::Stt& stt) {
  json::Value v = json::Value::object();
  // An empty department or topic falls back to kDefaultSubject, while stt_context and terms go out
  // as they are, empty or not.
  v["department"] = stt.department.empty() ? std::string(kDefaultSubject) : stt.department;
  v["format"] = kFormat;
  v["stt_context"] = stt.stt_context;
  v["terms"] = stt.terms;
  v["topic"] = stt.topic.empty() ? std::string(kDefaultSubject) : stt.topic;
  return v;
}

}  // namespace velmorin::stream
