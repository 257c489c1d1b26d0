// The client of the dictation service. A `Client` is made afresh for each call (or short run of
// calls) from the `base_url` setting and dropped afterwards; every call is a task that runs its
// request on the blocking pool. A task may be awaited after its `Client` is gone: each call
// takes what it needs by value.
//
// Errors: a transport failure gives the transport's text (naming the URL); a failed status the
// text of `ensure_ok`, or the endpoint's own text for a 404 where it has one; a reply that does
// not match its record the reading error. Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/records.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace velmorin::api {

// Request limits, each for the whole request (connecting, sending, reading the reply).
inline constexpr std::chrono::milliseconds kRequestLimit{30'000};
inline constexpr std::chrono::milliseconds kFormatLimit{45'000};
inline constexpr std::chrono::milliseconds kUploadLimit{300'000};
// The lifetime of a token whose reply names none.
inline constexpr std::uint64_t kDefaultTokenLifetime = 3'600;
// The operating system's name in the device name.
inline constexpr std::string_view kOsName = "linux";

struct Limits {
  std::chrono::milliseconds request = kRequestLimit;  // every call but the three below
  std::chrono::milliseconds format = kFormatLimit;    // format
  std::chrono::milliseconds upload = kUploadLimit;    // transcribe, record_dictation
};

// A reply that is a success comes back untouched; any other becomes the error of the
// service's convention (see `failure_text`), with no context phrase.
Result<http::Response> ensure_ok(http::Response reply);

// "Velmorin Desktop (linux HOST)": HOST is $HOSTNAME when it is set and valid text (empty
// counts), else $COMPUTERNAME by the same rule, else "desktop".
std::string device_name();

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// `now` + `lifetime`, held at the largest time rather than wrapping.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t lifetime);

// One dictation for the account's history.
struct DictationRecord {
  std::vector<std::uint8_t> wav;  // 16 kHz mono 16-bit WAV
  std::string transcript;         // raw
  std::string text;               // what was pasted
  std::string language;
  std::uint64_t duration_ms = 0;
  std::string gesture;  // "hold" or "latched"
  std::optional<std::int64_t> note_template_id;
};

class Client {
 public:
  // Fails, with the context "building the HTTP client", when the HTTP library cannot start.
  // Every trailing "/" of `base_url` is dropped; the address is not checked further.
  static Result<Client> create(std::string_view base_url, Limits limits = {});

  const std::string& base() const { return base_; }
  const Limits& limits() const { return limits_; }
  // The clock that token lifetimes count from (tests); the system's by default. It must
  // outlive every call made through this client.
  void set_clock(const Clock& clock) { clock_ = &clock; }

  // POSTs `body` to `path` without a bearer token and makes the reply a Session: expiry from
  // `expires_in` (else one hour), e-mail from the reply's user (else `email`). A reply without
  // a refresh token fails with "the server did not return a refresh token".
  rt::Task<Result<Session>> token_call(std::string path, json::Value body,
                                       std::string email) const;
  // Password sign-in ("/api/v1/auth/login").
  rt::Task<Result<Session>> login(std::string email, std::string password) const;
  // Asks the service to e-mail a one-time code ("/api/v1/auth/passwordless").
  rt::Task<Result<void>> request_code(std::string email) const;
  // Signs in with the e-mailed code, sent as typed ("/api/v1/auth/passwordless_verify").
  rt::Task<Result<Session>> verify_code(std::string email, std::string code) const;
  // A new Session for `current`: its refresh token is kept when the reply brings none, its
  // e-mail and full name always.
  rt::Task<Result<Session>> refresh(Session current) const;
  // Offers the refresh token for revocation; the outcome is not looked at.
  rt::Task<void> logout(std::string refresh_token) const;
  // The signed-in address of the web app.
  rt::Task<Result<std::string>> web_session_url(std::string access_token,
                                                std::optional<std::string> return_to) const;
  rt::Task<Result<Bootstrap>> bootstrap(std::string access_token) const;
  // The recogniser's own token.
  rt::Task<Result<std::string>> stt_token(std::string access_token) const;
  // Pushes the present preferences.
  rt::Task<Result<void>> update_desktop_preferences(std::string access_token,
                                                    DesktopPreferences preferences) const;
  // The transcript laid out under a template.
  rt::Task<Result<std::string>> format(std::string access_token, std::string language,
                                       std::int64_t note_template_id, std::string text) const;
  // Uploads a recording for transcription; a template asks for clean-up under it.
  rt::Task<Result<Transcription>> transcribe(std::string access_token,
                                             std::vector<std::uint8_t> wav, std::string language,
                                             std::optional<std::int64_t> note_template_id) const;
  // Keeps a dictation in the account's history.
  rt::Task<Result<void>> record_dictation(std::string access_token, DictationRecord record) const;

  // What a call needs of its client, copied into the call.
  struct Context {
    std::string base;
    Limits limits;
    const Clock* clock;
  };

 private:
  Client(std::string base, Limits limits) : base_(std::move(base)), limits_(limits) {}
  Context context() const { return {base_, limits_, clock_}; }

  std::string base_;
  Limits limits_;
  const Clock* clock_ = &Clock::system();
};

}  // namespace velmorin::api
