/*
 * Turns a ws or wss address into an open WebSocket. parse_address splits the URL; open_socket
 * resolves the host, connects TCP, runs the TLS handshake for wss, then the WebSocket handshake,
 * and the first step that fails ends the attempt with its error. Plain and Secure share one
 * template and differ only in the layer beneath the WebSocket. The lowest layer's timer guards the
 * stretch from the TCP connect to the end of the WebSocket handshake, after which the WebSocket's
 * own timeouts take over.
 */
#include "stream/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/co_result.hpp"

namespace velmorin::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Puts the error code into the awaited tuple instead of throwing it, so the calls below check ec
// themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error failure(const boost::system::error_code& ec) { return Error(ec.message()); }

// The peer went away without a Close frame.
bool is_end(const boost::system::error_code& ec) {
  // Plain TCP reports such an end as eof; TLS reports stream_truncated when the close_notify is
  // absent.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

template <class Next>
class BeastSocket final : public Socket {
 public:
  explicit BeastSocket(rt::Executor ex) : ws_(std::move(ex)) {}
  BeastSocket(rt::Executor ex, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), ws_(std::move(ex), *ctx_) {}

  ws::stream<Next>& stream() { return ws_; }

  rt::Task<Result<void>> send_text(std::string text) override {
    // Set before the write because the stream keeps the kind from one message to the next. The
    // by-value text lives in the coroutine frame until the write is done.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return failure(ec);
    co_return ok();
  }

  rt::Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
    if (ec) co_return failure(ec);
    co_return ok();
  }

  rt::Task<Result<std::optional<Message>>> receive() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    // Beast has already answered the peer's Close frame when it reports closed. This test must
    // precede the general one, which would turn an orderly close into a failure.
    if (ec == ws::error::closed) co_return std::optional<Message>(Message{Message::Kind::Close, {}});
    if (is_end(ec)) co_return std::optional<Message>();
    if (ec) co_return failure(ec);
    auto kind = ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary;
    co_return std::optional<Message>(Message{kind, beast::buffers_to_string(buffer.data())});
  }

  rt::Task<Result<void>> close() override {
    auto [ec] = co_await ws_.async_close(ws::close_reason{}, kTuple);
    if (ec) co_return failure(ec);
    co_return ok();
  }

  void abort() override {
    // Closes the TCP socket beneath TLS and WebSocket, so no Close frame goes out; pending
    // operations complete with an error.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Must also stay declared before ws_: members are built in this order, and the wss constructor
  // dereferences ctx_ to build ws_.
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  ws::stream<Next> ws_;
};

using Plain = BeastSocket<beast::tcp_stream>;
using Secure = BeastSocket<beast::ssl_stream<beast::tcp_stream>>;

Result<std::shared_ptr<ssl::context>> tls_context(const Trust& trust) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The later steps run only while ec is clear, so the first error is the one reported. Without
  // verify_peer a client handshake would accept any certificate.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec && !trust.extra_ca_pem.empty())
    ctx->add_certificate_authority(asio::buffer(trust.extra_ca_pem), ec);
  if (ec) return failure(ec).context("preparing TLS");
  return ctx;
}

// The steps every stream shares once its transport is up: the opening handshake with nothing
// but the protocol's own headers, then the timeouts for the rest of the connection.
template <class Next>
rt::Task<Result<void>> handshake(BeastSocket<Next>& s, const Address& a) {
  auto& w = s.stream();
  w.set_option(ws::stream_base::decorator(
      [](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  auto [ec] = co_await w.async_handshake(a.host_header, a.target, kTuple);
  if (ec) co_return failure(ec);
  // Cancels the deadline that connect set on the TCP stream; left in place it would cut the
  // connection off in mid-dictation.
  beast::get_lowest_layer(w).expires_never();
  // The opening is over, so handshake_timeout now bounds only close(). With no idle timeout, a
  // silent peer is not an error.
  ws::stream_base::timeout t{};
  t.handshake_timeout = kCloseLimit;
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  w.set_option(t);
  co_return ok();
}

// The connect may outlive the deadline by the grace an abandoned connect needs to end by itself.
rt::Task<Result<void>> connect(beast::tcp_stream& lowest, const tcp::resolver::results_type& endpoints,
                               std::chrono::steady_clock::time_point deadline) {
  // tcp_stream applies this expiry to later reads and writes as well, so it also covers the TLS
  // and WebSocket handshakes.
  lowest.expires_at(deadline + kAbandonGrace);
  auto [ec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (ec) co_return failure(ec);
  // The last audio and the closing frame are small writes right behind one another; waiting to
  // coalesce them holds the final text back by the peer's delayed acknowledgement (about 40 ms).
  boost::system::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  co_return ok();
}

}  // namespace

Result<Address> parse_address(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(parsed.error().message());
  const auto& u = *parsed;
  Address a;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    a.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return Error("not a ws or wss address");
  }
  a.host = u.host_address();
  if (a.host.empty()) return Error("the address has no host");
  a.port = u.has_port() ? std::string(u.port()) : std::string(a.tls ? "443" : "80");
  a.host_header = u.encoded_host_and_port();
  // A request target cannot be empty: an address with no path and the query a=b gives /?a=b.
  a.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    a.target += '?';
    a.target += u.encoded_query();
  }
  return a;
}

rt::Task<Result<std::shared_ptr<Socket>>> open_socket(rt::Executor executor, Address address,
                                                      Trust trust,
                                                      std::chrono::steady_clock::time_point deadline) {
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (rec) co_return failure(rec);

  if (!address.tls) {
    auto s = std::make_shared<Plain>(executor);
    auto connected = co_await connect(beast::get_lowest_layer(s->stream()), endpoints, deadline);
    VCO_CHECK(connected);
    auto shaken = co_await handshake(*s, address);
    VCO_CHECK(shaken);
    co_return std::shared_ptr<Socket>(std::move(s));
  }

  auto ctx = tls_context(trust);
  VCO_CHECK(ctx);
  auto s = std::make_shared<Secure>(executor, std::move(*ctx));
  auto& tls = s->stream().next_layer();
  auto connected = co_await connect(beast::get_lowest_layer(s->stream()), endpoints, deadline);
  VCO_CHECK(connected);
  // Name indication only for names: an address literal must not be sent there.
  boost::system::error_code literal;
  // The parsed address is not wanted, only the error: literal is set when the host is a name and
  // clear when it is an address.
  asio::ip::make_address(address.host, literal);
  if (literal && !SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                           TLSEXT_NAMETYPE_host_name, const_cast<char*>(address.host.c_str())))
    co_return Error("the host name cannot be sent in the TLS handshake");
  // Has to be in place before the handshake: verify_peer checks the chain of trust, and this adds
  // that the certificate was issued for this host.
  tls.set_verify_callback(ssl::host_name_verification(address.host));
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (tec) co_return failure(tec);
  auto shaken = co_await handshake(*s, address);
  VCO_CHECK(shaken);
  co_return std::shared_ptr<Socket>(std::move(s));
}

}  // namespace velmorin::stream
