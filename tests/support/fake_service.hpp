// A local stand-in for the dictation service: a real HTTP (or HTTPS) server on 127.0.0.1 that
// serves the twelve endpoints with plausible data for one test account, records every request,
// and can be told to answer otherwise (an error, a 404, a malformed body, a slow reply, a reply
// that never comes, a closed connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace velmorin::test {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The body as JSON, when it is JSON.
  std::optional<json::Value> json() const;
  // The parts of a multipart/form-data body, in order; empty when it is not one.
  std::vector<FormPart> parts() const;
};

// A reply that replaces the service's own answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waits this long before answering
  bool hang = false;                   // answers only after `release_hung` (or never)
  bool close = false;                  // closes the connection without an answer
  bool truncated = false;              // declares the whole body, sends half of it, closes

  static Reply json(int status, std::string body) { return Reply{status, std::move(body)}; }
  static Reply hung() {
    Reply r;
    r.hang = true;
    return r;
  }
};

struct ServiceOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool tls = false;        // HTTPS with a self-signed certificate made at start
  // The bootstrap's stt.websocket_url; empty: "ws://" and this server's own address.
  std::string websocket_url;
  std::string email = "clinician@velmorin.test";
  std::string password = "correct horse battery staple";
  std::string full_name = "Dr. Ada Park";
  std::uint64_t token_lifetime = 3600;  // expires_in of every token reply
  // Called with every one-time code the service "e-mails".
  std::function<void(const std::string& email, const std::string& code)> on_mail;
};

class FakeService {
 public:
  static Result<std::unique_ptr<FakeService>> start(ServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT" (https with tls)
  std::uint16_t port() const;
  const ServiceOptions& options() const;

  // The next `times` requests with this method and path get `reply` (0: every one from now).
  void script(std::string method, std::string path, Reply reply, int times = 0);
  void clear_scripts();
  // Answers every hung request now, with its scripted status and body.
  void release_hung();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::optional<RecordedRequest> last() const;
  // Waits until at least `n` requests have arrived; false when `limit` passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

  // The last one-time code sent to `email`, while unused.
  std::optional<std::string> mailed_code(const std::string& email) const;
  // Every token the service has handed out (access, refresh, recogniser) and every web
  // address it signed, for tests that look for secrets where they must not be.
  std::vector<std::string> issued_secrets() const;
  std::vector<std::string> revoked_refresh_tokens() const;
  // Makes a token unusable, as if it had expired.
  void expire_access_token(const std::string& token);

  // The bootstrap record served to the account (its desktop_preferences follow the pushes).
  json::Value bootstrap() const;
  void set_bootstrap(json::Value record);
  json::Value desktop_preferences() const;
  // What the transcription endpoint hears in any recording.
  void set_transcript(std::string transcript);
  // The dictations kept in the history, as {"transcript", "text", ...} objects.
  std::vector<json::Value> history() const;

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::test
