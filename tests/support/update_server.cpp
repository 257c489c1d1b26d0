/*
 * Runs an HTTPS server on one background thread, where an accept loop starts a coroutine for each
 * connection, and makes the signed material an update needs. The test's thread sets replies and
 * reads the request log while the server's thread looks them up, so both go through the mutex in
 * `Impl`. Replies can be broken on purpose, halved or stalled, to exercise a client's failure
 * paths. Keys and signatures come from the external minisign program, and the manifest carries the
 * signature file in base64.
 */
#include "support/update_server.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "os/process.hpp"
#include "support/test_certificate.hpp"

namespace velmorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first element of a tuple instead of being thrown, so each step of a
// coroutine checks its own.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
}

// The coroutines and the thread hold plain pointers to this, so it must stay at one address until
// the thread has been joined.
struct UpdateServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::string cert_pem;
  mutable std::mutex m;
  std::map<std::string, Served> replies;
  std::vector<std::string> requested;

  Served reply_for(const std::string& path) {
    std::lock_guard lock(m);
    // Unknown paths are logged too, so a test can see requests that got a 404.
    requested.push_back(path);
    auto it = replies.find(path);
    // The reply is returned as a copy, so the lock is not held while it is sent and a later
    // `serve` does not alter it midway.
    if (it != replies.end()) return it->second;
    Served missing;
    missing.status = 404;
    missing.body = "not here";
    missing.content_type = "text/plain";
    return missing;
  }
};

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<void> serve(UpdateServer::Impl* impl, tcp::socket socket) {
  Stream stream(std::move(socket), impl->tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
  if (hec) co_return;  // a client that refuses the certificate ends here
  // Kept across requests on the connection, since a read may already have taken in the start of
  // the next one.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, req, kUseAwaitable);
    if (rec) break;
    std::string target(req.target());
    // The query is dropped before the lookup and the log: "/latest?v=1" is served and recorded as
    // "/latest". Without a '?', `find` gives npos and the whole target is kept.
    Served reply = impl->reply_for(target.substr(0, target.find('?')));
    const auto reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
    if (reply.cut_short || reply.stall) {
      // The head is written by hand because its length must disagree with what follows: a 10-byte
      // body is declared as 10 and only 5 bytes are sent.
      std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                     reply.status, reason, reply.content_type, reply.body.size());
      head += reply.body.substr(0, reply.body.size() / 2);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kUseAwaitable);
      (void)wec;
      if (reply.stall) {
        // Holds the connection open, silent, until the client gives up or the server stops.
        char byte;
        // Reads the raw socket beneath TLS, so whatever the client sends, even an encrypted
        // closing alert, ends the wait just as a hang-up does.
        auto [sec, sn] = co_await beast::get_lowest_layer(stream).socket().async_read_some(
            asio::buffer(&byte, 1), kUseAwaitable);
        (void)sec;
        (void)sn;
      }
      // Closed without a TLS shutdown, so the client sees the connection break off in the middle
      // of the body.
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(bhttp::field::content_type, reply.content_type);
    if (!reply.location.empty()) res.set(bhttp::field::location, reply.location);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    // `prepare_payload` sets Content-Length from the body, so it has to come after the body is in
    // place; the chunked form gives the client no total in advance.
    if (reply.length)
      res.prepare_payload();
    else
      res.chunked(true);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kUseAwaitable);
    if (wec || !res.keep_alive()) break;
  }
  // Tells the client that the stream ended on purpose; the result does not matter, as the client
  // may already have gone.
  auto [sec] = co_await stream.async_shutdown(kUseAwaitable);
  (void)sec;
}

asio::awaitable<void> accept_loop(UpdateServer::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    // Every connection gets its own coroutine, so a stalled one does not keep others from being
    // accepted or served.
    asio::co_spawn(impl->io, serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<UpdateServer>> UpdateServer::start() {
  auto impl = std::make_unique<Impl>();
  auto made = VTRY(make_self_signed({"127.0.0.1", "localhost"}));
  impl->cert_pem = made.cert_pem;
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(made.cert_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(made.key_pem), asio::ssl::context::pem, ec);
  if (ec) return Error("the update server could not load its certificate");
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; the
  // chosen one is read back once the socket is bound.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  // The socket is listening before `start` returns, so a client may connect at once, even before
  // the thread has begun accepting.
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("the update server could not listen: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, accept_loop(impl.get()), asio::detached);
  // Moving the unique_ptr below leaves the `Impl` where it is, so this pointer stays good for the
  // thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<UpdateServer>(new UpdateServer(std::move(impl)));
}

UpdateServer::UpdateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpdateServer::~UpdateServer() {
  // `stop` makes `run` return even with connections open or stalled; the join must then finish
  // before `impl_` is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UpdateServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}
std::uint16_t UpdateServer::port() const { return impl_->port; }
const std::string& UpdateServer::certificate() const { return impl_->cert_pem; }

void UpdateServer::serve(std::string path, Served reply) {
  std::lock_guard lock(impl_->m);
  // Serving a path again replaces its earlier reply.
  impl_->replies[std::move(path)] = std::move(reply);
}

std::vector<std::string> UpdateServer::requested() const {
  std::lock_guard lock(impl_->m);
  return impl_->requested;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap round for inputs shorter than two
  // bytes. Three bytes make four characters: "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes remain, and '=' fills the group up to four characters: "M" gives "TQ==" and
  // "Ma" gives "TWE=". A length divisible by three skips this.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// ASSERT_TRUE returns only from this function, so after a failure the test is marked failed but
// the caller carries on.
void minisign(const std::vector<std::string>& args) {
  auto tool = os::find_program("minisign");
  ASSERT_TRUE(tool) << "minisign is not installed (scripts/setup.sh installs it)";
  auto ran = os::run_captured(*tool, args);
  ASSERT_TRUE(ran && ran->success) << "minisign failed";
}

// The tool writes the comment's key id without leading zeros; written in full, every key
// file has one length, that of the built-in key, which a test patches in its place.
void pad_key_id(const std::filesystem::path& pub) {
  std::string file = read_file(pub);
  const std::string_view prefix = "untrusted comment: minisign public key ";
  const auto nl = file.find('\n');
  // The newline's position less the prefix is the length of the id, which must not exceed 16 or
  // the padding count below would wrap round.
  ASSERT_TRUE(file.starts_with(prefix) && nl != std::string::npos && nl - prefix.size() <= 16)
      << file;
  // A 14-digit id gets two zeros in front; one of 16 digits is left as it is.
  file.insert(prefix.size(), 16 - (nl - prefix.size()), '0');
  write_file(pub, file);
}

}  // namespace

KeyPair::KeyPair() {
  // -G generates the pair and -W leaves the secret key without a password, so later signing never
  // stops to prompt.
  minisign({"-G", "-W", "-p", pub().string(), "-s", sec().string()});
  pad_key_id(pub());
}

std::string KeyPair::encoded_pub() const { return base64(read_file(pub())); }

std::string KeyPair::sign(const std::string& bytes, bool legacy, const std::string& comment) const {
  // The signed file and its signature live in a scratch folder that goes away on return, so the
  // text is read out first.
  TempDir work;
  auto file = work.path() / "velmorin-desktop";
  write_file(file, bytes);
  std::vector<std::string> args{"-S", "-s", sec().string(), "-m", file.string(), "-t", comment};
  if (legacy) args.push_back("-l");
  minisign(args);
  // minisign puts the signature beside the input, under the same name with ".minisig" added.
  return read_file(work.path() / "velmorin-desktop.minisig");
}

std::string update_manifest(const std::string& version, const std::string& url,
                            const std::string& signature_file) {
  // The signature file has several lines; in base64 the whole of it fits into one JSON string.
  json::Value m = {{"version", version},
                   {"notes", "Faster paste."},
                   {"pub_date", "2026-12-16T12:00:00Z"},
                   {"platforms",
                    {{"linux-x86_64", {{"url", url}, {"signature", base64(signature_file)}}},
                     {"darwin-aarch64", {{"url", "https://elsewhere.test/x"}, {"signature", "x"}}}}}};
  return json::compact(m);
}

}  // namespace velmorin::test
