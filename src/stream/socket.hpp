// The recogniser's WebSocket, ws or wss, behind a small interface so that the session reads
// straight down and the TLS and Beast details stay in one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "stream/transcript.hpp"

namespace velmorin::stream {

// Where to connect, split out of a socket address.
struct Address {
  bool tls = false;
  std::string host;         // name or address as resolved and verified ("::1" without brackets)
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
};

// Only "ws" and "wss" addresses with a host are usable.
Result<Address> parse_address(std::string_view url);

// Certificates trusted besides the system's store (PEM; tests trust a certificate of their own).
struct Trust {
  std::string extra_ca_pem;
};

// Bounds a closing handshake whose peer never answers.
inline constexpr std::chrono::seconds kCloseLimit{1};

class Socket {
 public:
  virtual ~Socket() = default;

  virtual rt::Task<Result<void>> send_text(std::string text) = 0;
  virtual rt::Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  // The next message; a Close frame from the peer comes as a Message of kind Close, the end
  // of the connection without one as nothing.
  virtual rt::Task<Result<std::optional<Message>>> receive() = 0;
  // Sends a Close frame without a status code and waits (at most kCloseLimit) for the peer's.
  virtual rt::Task<Result<void>> close() = 0;
  // Drops the connection at once; a pending receive ends.
  virtual void abort() = 0;
};

// How long past its deadline an attempt that nobody waits for any more may still run.
inline constexpr std::chrono::seconds kAbandonGrace{1};

// Opens the socket on `executor` (a strand: every use of the socket must run on it) with the
// standard opening handshake and no header of our own. The caller stops waiting at `deadline`;
// the connection itself gives up kAbandonGrace later.
rt::Task<Result<std::shared_ptr<Socket>>> open_socket(rt::Executor executor, Address address,
                                                      Trust trust,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace velmorin::stream
