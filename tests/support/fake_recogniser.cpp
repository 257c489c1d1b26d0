#include "support/fake_recogniser.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/thread.hpp"

namespace velmorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Makes awaited operations return their error code as a value, so a client that drops off is a
// plain branch in the coroutines and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKeepAliveBytes = 2048;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one key or value of a query: "a%2Bb+c" becomes "a+b c", as %2B is 2 * 16 + 11 = 43, the
// code of '+'. A '%' without two hex digits after it is kept as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool RecogniserFrame::is_keep_alive() const {
  return kind == Kind::Binary && data.size() == kKeepAliveBytes &&
         std::all_of(data.begin(), data.end(), [](char c) { return c == 0; });
}

std::string RecogniserConnection::path() const { return target.substr(0, target.find('?')); }

std::string RecogniserConnection::raw_query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. A key without '=' gets
// an empty value and a repeated key keeps its last one: "a=1&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> RecogniserConnection::query() const {
  std::map<std::string, std::string> out;
  const std::string raw = raw_query();
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

bool RecogniserConnection::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return beast::iequals(h.first, name);
  });
}

// Joins the audio frames in order, without the keep-alives. It is empty when the server ran
// without keep_audio, because those frames were then never recorded.
std::string RecogniserConnection::audio() const {
  std::string out;
  for (const auto& f : frames)
    if (f.kind == RecogniserFrame::Kind::Binary && !f.is_keep_alive()) out += f.data;
  return out;
}

std::size_t RecogniserConnection::keep_alives() const {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.is_keep_alive(); }));
}

// Null when the connection has no close frame, as when it was cut off. The pointer goes into this
// record's own frames and is valid no longer than they are.
const RecogniserFrame* RecogniserConnection::close() const {
  for (const auto& f : frames)
    if (f.kind == RecogniserFrame::Kind::Close) return &f;
  return nullptr;
}

std::string result_json(std::string_view transcription, bool is_final) {
  json::Value v = json::Value::object();
  v["transcription"] = transcription;
  v["is_final"] = is_final;
  return json::compact(v);
}

// Answers the first audio frame and then stays silent; an empty text is not sent. The flag lives
// in the script itself, so one copy used for several connections answers just one of them.
RecogniserScript answer_with(std::string interim, std::string final_text) {
  return [interim = std::move(interim), final_text = std::move(final_text), answered = false](
             RecogniserPeer& peer, const RecogniserFrame& frame) mutable {
    if (answered || frame.kind != RecogniserFrame::Kind::Binary || frame.is_keep_alive()) return;
    answered = true;
    if (!interim.empty()) peer.send_text(result_json(interim, false));
    if (!final_text.empty()) peer.send_text(result_json(final_text, true));
  };
}

RecogniserScript per_connection(std::vector<RecogniserScript> scripts) {
  // Scripts run on the server's one thread, so the copies need no lock.
  auto copies = std::make_shared<std::map<std::size_t, RecogniserScript>>();
  // Each connection gets its own copy of its script on its first frame, so state such as
  // answer_with's flag starts fresh. Connections past the end of the list, or with an empty
  // script, get no answer.
  return [scripts = std::move(scripts), copies](RecogniserPeer& peer,
                                                const RecogniserFrame& frame) {
    const std::size_t i = peer.received().index;
    if (i >= scripts.size() || !scripts[i]) return;
    auto it = copies->try_emplace(i, scripts[i]).first;
    it->second(peer, frame);
  };
}

struct FakeRecogniser::Impl {
  // Declared first so that it goes last: pending handlers still refer to what follows.
  asio::io_context io;
  Options options;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  // Held so that the sockets stay open: the client has connected but its handshake is never
  // answered.
  std::vector<tcp::socket> stalled;  // server thread only
  // Owns the connections that have stopped reading; without this they would be destroyed, and
  // their sockets closed, when their coroutine returns.
  std::vector<std::shared_ptr<void>> deafened;  // server thread only
  Thread thread;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<RecogniserConnection> records;

  struct Live {
    // Weak, so that this list does not keep a finished connection alive; its coroutines own it.
    std::weak_ptr<RecogniserPeer> peer;
    std::size_t index;
  };
  std::vector<Live> live;  // server thread only

  std::size_t add(RecogniserConnection rec) {
    std::lock_guard lock(m);
    rec.index = records.size();
    records.push_back(std::move(rec));
    cv.notify_all();
    return records.size() - 1;
  }
  // Changes a record under the lock and wakes the waiters. Records are only ever appended, so an
  // index stays valid. `f` must not call back into anything that takes the same mutex.
  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(m);
    f(records[index]);
    cv.notify_all();
  }
};

namespace {

// One client's connection; Next is the plain or the TLS stream below the WebSocket. Its state has
// no lock, so its methods belong on the server thread: scripts and later() already run there, and
// a test gets there through with_peer.
template <class Next>
class Connection final : public RecogniserPeer,
                         public std::enable_shared_from_this<Connection<Next>> {
 public:
  template <class... A>
  Connection(FakeRecogniser::Impl& server, A&&... a)
      : server_(server), ws_(std::forward<A>(a)...) {}

  // Takes the pointer by value so that the coroutine's frame keeps the connection alive; run() by
  // itself holds just a bare `this`.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) {
    co_await self->run();
  }

  void send_text(std::string text) override { push({Out::Text, std::move(text)}); }
  void send_binary(std::string bytes) override { push({Out::Binary, std::move(bytes)}); }
  void send_ping() override { push({Out::Ping, {}}); }
  void close() override { push({Out::Close, {}}); }
  void end() override { push({Out::End, {}}); }
  void deafen() override {
    // Set before the cancel, so that the read loop can tell this error from a lost connection.
    deaf_ = true;
    beast::get_lowest_layer(ws_).cancel();  // ends the pending read
  }
  // The waiting coroutine shares ownership, so `f` is called after the delay even if the
  // connection has ended by then.
  void later(std::chrono::milliseconds delay, std::function<void(RecogniserPeer&)> f) override {
    asio::co_spawn(server_.io, wait_then(this->shared_from_this(), delay, std::move(f)),
                   asio::detached);
  }
  const RecogniserConnection& received() const override { return rec_; }

 private:
  struct Out {
    enum Kind { Text, Binary, Ping, Close, End } kind;
    std::string data;
  };

  static asio::awaitable<void> wait_then(std::shared_ptr<Connection> self,
                                         std::chrono::milliseconds delay,
                                         std::function<void(RecogniserPeer&)> f) {
    asio::steady_timer t(self->server_.io, delay);
    co_await t.async_wait(kTuple);
    f(*self);
  }

  asio::awaitable<void> run() {
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read by hand, not by the WebSocket accept, so that its target and headers can
    // be recorded. A failed TLS handshake or a request that is no upgrade leaves no record.
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, req, kTuple);
    if (rec || !ws::is_upgrade(req)) co_return;
    rec_.requested_at = std::chrono::steady_clock::now();
    rec_.target = std::string(req.target());
    for (const auto& field : req) rec_.headers.emplace_back(field.name_string(), field.value());
    // Recorded before the accept, so a client whose handshake has completed is already in
    // connections().
    index_ = server_.add(rec_);
    rec_.index = index_;
    server_.live.push_back({this->weak_from_this(), index_});
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) {
      finish();
      co_return;
    }

    for (;;) {
      beast::flat_buffer b;
      auto [ec, bytes] = co_await ws_.async_read(b, kTuple);
      RecogniserFrame frame{RecogniserFrame::Kind::Text, {}, std::nullopt,
                            std::chrono::steady_clock::now()};
      if (ec == ws::error::closed) {
        frame.kind = RecogniserFrame::Kind::Close;
        frame.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        // A close frame may carry no code; close_code then stays empty.
        if (ws_.reason().code != ws::close_code::none) frame.close_code = ws_.reason().code;
      } else if (ec) {
        if (deaf_) {
          server_.deafened.push_back(this->shared_from_this());
          // Returns without finish(): the record does not become ended and on_end is not called,
          // as the socket is still open.
          co_return;
        }
        // A connection lost without a close frame ends here, so its record is ended while close()
        // gives null.
        break;
      } else {
        frame.kind = ws_.got_text() ? RecogniserFrame::Kind::Text : RecogniserFrame::Kind::Binary;
        frame.data = beast::buffers_to_string(b.data());
      }
      // Audio may be left out of the records to save memory, but the script below still gets every
      // frame.
      const bool keep = server_.options.keep_audio || frame.kind != RecogniserFrame::Kind::Binary ||
                        frame.is_keep_alive();
      if (keep) {
        rec_.frames.push_back(frame);
        server_.update(index_, [&](RecogniserConnection& r) { r.frames.push_back(frame); });
      }
      if (server_.options.script) server_.options.script(*this, frame);
      if (frame.kind == RecogniserFrame::Kind::Close) break;
    }
    finish();
  }

  // Marks both copies of the record as ended. The lock is released again before on_end runs, so
  // that callback may read connections().
  void finish() {
    rec_.ended = true;
    server_.update(index_, [](RecogniserConnection& r) { r.ended = true; });
    if (server_.options.on_end) server_.options.on_end(rec_);
  }

  // A WebSocket stream allows one write at a time, so a single writer empties the queue. The flag
  // is set before the writer is started, so a second push cannot start another.
  void push(Out o) {
    out_.push_back(std::move(o));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(server_.io, write_all(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_all(std::shared_ptr<Connection> self) {
    auto& w = self->ws_;
    while (!self->out_.empty()) {
      // The message stays in this local until its write completes, because asio::buffer does not
      // own the bytes. Write errors are not looked at; the loop goes on to the next item.
      Out o = std::move(self->out_.front());
      self->out_.pop_front();
      switch (o.kind) {
        case Out::Text:
        case Out::Binary: {
          w.text(o.kind == Out::Text);
          co_await w.async_write(asio::buffer(o.data), kTuple);
          break;
        }
        case Out::Ping:
          co_await w.async_ping({}, kTuple);
          break;
        case Out::Close:
          co_await w.async_close(ws::close_code::normal, kTuple);
          break;
        // Cuts the TCP connection with neither a WebSocket close nor a TLS shutdown, after what
        // was queued earlier. The pending read then fails and run() finishes the record.
        case Out::End: {
          boost::system::error_code ignored;
          beast::get_lowest_layer(w).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(w).socket().close(ignored);
          break;
        }
      }
    }
    self->writing_ = false;
  }

  FakeRecogniser::Impl& server_;
  ws::stream<Next> ws_;
  RecogniserConnection rec_;
  std::size_t index_ = 0;
  std::deque<Out> out_;
  bool writing_ = false;
  bool deaf_ = false;
};

asio::awaitable<void> accept_loop(FakeRecogniser::Impl& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(kTuple);
    if (ec) co_return;
    if (s.options.stall_handshake) {
      s.stalled.push_back(std::move(socket));
      continue;
    }
    if (s.tls) {
      using Next = beast::ssl_stream<beast::tcp_stream>;
      auto c = std::make_shared<Connection<Next>>(s, beast::tcp_stream(std::move(socket)), *s.tls);
      asio::co_spawn(s.io, Connection<Next>::serve(c), asio::detached);
    } else {
      using Next = beast::tcp_stream;
      auto c = std::make_shared<Connection<Next>>(s, beast::tcp_stream(std::move(socket)));
      asio::co_spawn(s.io, Connection<Next>::serve(c), asio::detached);
    }
  }
}

}  // namespace

FakeRecogniser::FakeRecogniser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket is listening before this returns, so a client can connect at once. Each setup step
// runs only if the one before succeeded, which leaves the first error in `ec`.
Result<std::unique_ptr<FakeRecogniser>> FakeRecogniser::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  if (impl->options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(impl->options.certificate.cert_pem), ec);
    if (!ec)
      impl->tls->use_private_key(asio::buffer(impl->options.certificate.key_pem),
                                 ssl::context::pem, ec);
    if (ec) return Error(ec.message()).context("loading the fake recogniser's certificate");
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), impl->options.port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message()).context("starting the fake recogniser");

  // Queued before the thread starts, since io.run() returns at once when it has no work.
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  auto t = start_thread({"fake-recogniser", 0}, [raw = impl.get()] { raw->io.run(); });
  if (!t) return std::move(t).error();
  impl->thread = t.take();
  return std::unique_ptr<FakeRecogniser>(new FakeRecogniser(std::move(impl)));
}

FakeRecogniser::~FakeRecogniser() {
  // The accept loop is always waiting for a client, so without the stop the join would not return.
  // Connections still open are dropped without on_end.
  impl_->io.stop();
  impl_->thread.join();
}

// Read from the socket and not from the options, so with port 0 it is the one the system picked.
std::uint16_t FakeRecogniser::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeRecogniser::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "wss" : "ws", port());
}

std::vector<RecogniserConnection> FakeRecogniser::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->records;
}

// `done` runs with the records locked, so it must look only at the list it is given; calling
// connections() from it would deadlock.
bool FakeRecogniser::wait_until(
    const std::function<bool(const std::vector<RecogniserConnection>&)>& done,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, limit, [&] { return done(impl_->records); });
}

// Runs `f` on the server thread with the newest connection that has not ended, and returns once it
// is done; false when there is none. Capturing locals by reference works because this call blocks.
// Called on the server thread itself, as from a script, it would wait forever.
bool FakeRecogniser::with_peer(std::function<void(RecogniserPeer&)> f) {
  std::promise<bool> found;
  auto answer = found.get_future();
  asio::post(impl_->io, [this, &f, &found] {
    for (auto it = impl_->live.rbegin(); it != impl_->live.rend(); ++it) {
      auto peer = it->peer.lock();
      if (!peer || peer->received().ended) continue;
      f(*peer);
      found.set_value(true);
      return;
    }
    found.set_value(false);
  });
  return answer.get();
}

}  // namespace velmorin::test
