// The records the dictation service sends and the application keeps of it. Every reader
// follows one set of rules: keys in any order, unknown keys skipped whatever they hold, a key
// the record reads given twice or a value of the wrong type an error; "optional" fields take a missing key or null as absent, fields
// with a default take a missing key as the default and refuse null, required fields refuse
// both. Errors name the record and key, never the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/settings.hpp"

namespace velmorin::api {

// The signed-in account; kept in the credential store as its compact JSON.
struct Session {
  static constexpr std::string_view kRecord = "session";
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string email;
  std::optional<std::string> full_name;

  Session clone() const { return *this; }
  static Result<Session> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Session&, const Session&) = default;
};

struct TokenUser {
  static constexpr std::string_view kRecord = "token user";
  std::optional<std::string> email;
  std::optional<std::string> full_name;

  static Result<TokenUser> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const TokenUser&, const TokenUser&) = default;
};

// The reply of sign-in, code verification and refresh.
struct TokenResponse {
  static constexpr std::string_view kRecord = "token reply";
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<TokenUser> user;

  static Result<TokenResponse> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct Template {
  static constexpr std::string_view kRecord = "template";
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> folder_id;

  static Result<Template> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Template&, const Template&) = default;
};

struct TemplateFolder {
  static constexpr std::string_view kRecord = "template folder";
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> parent_id;

  static Result<TemplateFolder> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const TemplateFolder&, const TemplateFolder&) = default;
};

// The live recogniser's settings; every text empty when the service names none.
struct Stt {
  static constexpr std::string_view kRecord = "stt";
  std::string websocket_url;
  std::string environment;
  std::string service;
  std::string stt_context;
  std::vector<std::string> terms;
  std::string department;
  std::string topic;

  Stt clone() const { return *this; }
  static Result<Stt> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Stt&, const Stt&) = default;
};

// The account-side values of the seven preferences that follow the account.
struct DesktopPreferences {
  static constexpr std::string_view kRecord = "desktop preferences";
  std::optional<bool> ai_cleanup;
  std::optional<bool> sounds;
  std::optional<bool> save_dictations;
  std::optional<config::Theme> theme;
  std::optional<std::string> hotkey_key;
  std::optional<std::vector<std::string>> hotkey_modifiers;
  std::optional<std::uint64_t> double_tap_ms;

  // Whether at least one preference is present.
  bool any() const;
  static Result<DesktopPreferences> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const DesktopPreferences&, const DesktopPreferences&) = default;
};

// The reply of the bootstrap call.
struct Bootstrap {
  static constexpr std::string_view kRecord = "bootstrap";
  std::string default_language;
  std::optional<std::int64_t> default_note_template_id;
  std::vector<Template> note_templates;
  std::vector<TemplateFolder> note_template_folders;
  Stt stt;
  DesktopPreferences desktop_preferences;

  static Result<Bootstrap> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// The reply of the transcription upload.
struct Transcription {
  static constexpr std::string_view kRecord = "transcription";
  std::string transcript;  // raw
  std::string text;        // cleaned up or laid out

  static Result<Transcription> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Transcription&, const Transcription&) = default;
};

// The recogniser token.
struct SttToken {
  static constexpr std::string_view kRecord = "stt token";
  std::string access_token;

  static Result<SttToken> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const SttToken&, const SttToken&) = default;
};

// The signed-in address of the web app.
struct WebSession {
  static constexpr std::string_view kRecord = "web session";
  std::string url;

  static Result<WebSession> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const WebSession&, const WebSession&) = default;
};

// A transcript laid out under a template.
struct Formatted {
  static constexpr std::string_view kRecord = "formatted text";
  std::string text;

  static Result<Formatted> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Formatted&, const Formatted&) = default;
};

// Reads one record from the bytes of a reply body (or the stored session text).
template <class T>
Result<T> read(std::string_view bytes) {
  auto v = VTRY(json::parse(bytes, T::kRecord));
  return T::read_json(v, T::kRecord);
}

// Writers. Session, Template and TemplateFolder keep field order and write an absent value as
// null; DesktopPreferences leaves absent preferences out and sorts its keys.
json::Ordered to_json(const Session& s);
json::Ordered to_json(const Template& t);
json::Ordered to_json(const TemplateFolder& f);
json::Value to_json(const DesktopPreferences& p);
// Compact text of the above.
std::string to_text(const Session& s);
std::string to_text(const Template& t);
std::string to_text(const TemplateFolder& f);
std::string to_text(const DesktopPreferences& p);

}  // namespace velmorin::api
