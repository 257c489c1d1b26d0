// The HTTP transport of the service client: one libcurl easy handle per call, TLS peer and
// host name always verified, a time-out for the whole request, JSON and multipart bodies.
// `perform` blocks; `send` runs it on the blocking pool so that a task never blocks a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"

namespace velmorin::api::http {

inline constexpr std::string_view kUserAgent = "Velmorin-Desktop/" VELMORIN_VERSION;

// The most of a reply body read into memory: the service's records and the update manifest are
// far smaller, and a server that sends more must not take the program's memory with it.
inline constexpr std::size_t kReplyLimit = 4u * 1024 * 1024;

enum class Method { Get, Post, Patch, Delete };

std::string_view method_name(Method m);

// One part of a multipart/form-data body. Text fields carry neither file name nor type.
struct Part {
  std::string name;
  std::variant<std::string, std::vector<std::uint8_t>> data;  // text, or a file's bytes
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // The phrase added to the error when this part cannot be made ("preparing the audio upload").
  std::string context;
};

// No body: a GET sends none, the other methods an empty one (Content-Length: 0, no type).
struct NoBody {};
// Sent with the JSON content type, exactly as given.
struct JsonBody {
  std::string text;
};
using Body = std::variant<NoBody, JsonBody, std::vector<Part>>;

// Which reply bodies are worth reading, by status. A body that is not wanted is not received:
// the transfer ends once the status and headers are in.
using BodyWanted = bool (*)(long status);

// Receives a success reply's body as it arrives, chunk by chunk, with the Content-Length (none
// when the server sent none). An error stops the transfer and is the request's error.
using BodySink =
    std::function<Result<void>(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as a bearer token; never logged or echoed in errors.
  std::optional<std::string> bearer;
  Body body;
  std::chrono::milliseconds timeout{30'000};
  // When set, the request fails once this long passes without a byte sent or received.
  std::optional<std::chrono::milliseconds> stall_timeout;
  BodyWanted body_wanted = nullptr;  // nullptr: every body
  // Refuses any address that is not https, the request's own and every redirect's.
  bool https_only = false;
  // PEM certificates trusted besides the system's store (a test's own server).
  std::string extra_ca_pem;
  // When set, a success reply's body goes here instead of into the response.
  BodySink sink;
  // A success reply whose body passes this fails; a failure reply's body past it is dropped.
  std::size_t reply_limit = kReplyLimit;
};

struct Response {
  long status = 0;
  std::string content_type;  // as the server sent it; empty when it sent none
  std::string body;          // raw bytes

  bool success() const { return status >= 200 && status <= 299; }
  // The body decoded by the charset of its content type, for error texts (never fails).
  std::string text() const;
  // The body decoded by its charset, refusing bytes that do not decode (for records).
  Result<std::string> decoded() const;
};

// The kinds of transport failure a person can act on, and the sentence each is told in.
enum class Fault { Unreachable, Refused, Insecure, TimedOut, Other };

// `code` is the HTTP library's result code, `os_errno` the system's error of the connection.
Fault classify(int code, int os_errno);

// The text of a failed transfer to `url`: the host it could not reach and what to check; for
// `Other`, the library's own `detail` after the URL. `limit` is the request's time-out.
std::string fault_text(Fault fault, std::string_view url, std::chrono::milliseconds limit,
                       std::string_view detail);

// Starts the HTTP library, once per process; fails (with the context "building the HTTP
// client") when it cannot.
Result<void> init();

// Blocks until the reply is in or the request fails. Transport failures (no connection,
// a refused certificate, the time-out) are errors whose text names the URL.
Result<Response> perform(const Request& request);

// `perform` as a blocking-pool job. The job owns its request: when the awaiting task gives up,
// the transfer still ends by its own time-out.
rt::Task<Result<Response>> send(Request request);

}  // namespace velmorin::api::http
