// A local recogniser: a real WebSocket server on 127.0.0.1 (ws, or wss with a test certificate)
// that records what each client sent and answers as its script says. Used by tests and by the
// standalone program velmorin-fake-recogniser.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "support/test_certificate.hpp"

namespace velmorin::test {

struct RecogniserFrame {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;                         // the payload; for Close the reason text
  std::optional<std::uint16_t> close_code;  // Close: nothing when the frame carried no code
  std::chrono::steady_clock::time_point at;

  bool is_keep_alive() const;  // 2,048 zero bytes
};

struct RecogniserConnection {
  std::size_t index = 0;  // its place among the connections, in the order they were opened
  std::string target;  // path and query as requested
  // When the opening request was read: before anything the client sends on the socket.
  std::chrono::steady_clock::time_point requested_at;
  std::vector<std::pair<std::string, std::string>> headers;  // the opening request's, in order
  std::vector<RecogniserFrame> frames;                       // what the client sent, in order
  bool ended = false;

  std::string path() const;
  // The query pairs, decoded as a form; a key given twice keeps the last.
  std::map<std::string, std::string> query() const;
  std::string raw_query() const;
  bool has_header(std::string_view name) const;
  // The audio frames (binary, not keep-alives) joined.
  std::string audio() const;
  std::size_t keep_alives() const;
  // The client's Close frame, when it sent one.
  const RecogniserFrame* close() const;
};

// The server side of one connection, for scripts. Every call is queued in order.
class RecogniserPeer {
 public:
  virtual ~RecogniserPeer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping() = 0;
  virtual void close() = 0;  // a Close frame (normal closure)
  virtual void end() = 0;    // drops the connection without a Close frame
  // Reads nothing more, so the client's Close frame goes unanswered; the connection stays open
  // until the server stops.
  virtual void deafen() = 0;
  // Runs `f` on the server after `delay` (the connection may have ended by then).
  virtual void later(std::chrono::milliseconds delay, std::function<void(RecogniserPeer&)> f) = 0;
  // What this connection has received so far (the frame being handled included).
  virtual const RecogniserConnection& received() const = 0;
};

// Called on the server's thread for every frame the client sends.
using RecogniserScript = std::function<void(RecogniserPeer&, const RecogniserFrame&)>;

// An interim result, then the final one, after the first audio frame.
RecogniserScript answer_with(std::string interim, std::string final_text);

// The i-th script answers the i-th connection, each with its own copy; connections past the
// last script are only recorded.
RecogniserScript per_connection(std::vector<RecogniserScript> scripts);

// A result record as the recogniser writes it.
std::string result_json(std::string_view transcription, bool is_final);

class FakeRecogniser {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    bool tls = false;
    TestCertificate certificate;  // with tls: the server's certificate
    bool stall_handshake = false; // accept the connection, then never answer
    RecogniserScript script;      // nothing: record only
    // Called with each connection once it has ended (on the server's thread).
    std::function<void(const RecogniserConnection&)> on_end;
    // false: audio frames go to the script but are not recorded, so that a long recording
    // does not pile up in the test's own memory (keep-alives and the rest still are).
    bool keep_audio = true;
  };

  static Result<std::unique_ptr<FakeRecogniser>> start(Options options);
  ~FakeRecogniser();
  FakeRecogniser(const FakeRecogniser&) = delete;
  FakeRecogniser& operator=(const FakeRecogniser&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" or "wss://…"
  std::string url() const;

  std::vector<RecogniserConnection> connections() const;
  // Waits until `done` holds for the connections (true), or `limit` passes (false).
  bool wait_until(const std::function<bool(const std::vector<RecogniserConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Runs `f` on the server with the newest connection that is still open; false when none is.
  bool with_peer(std::function<void(RecogniserPeer&)> f);

  struct Impl;

 private:
  explicit FakeRecogniser(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmorin::test
