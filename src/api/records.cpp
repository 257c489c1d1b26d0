/*
 * Turns the service's JSON into typed records and writes some of them back. Each reader first has
 * `json::Object::of` accept the value as an object, then takes its keys through that object, which
 * applies the rules for required, optional and defaulted fields. The first error ends the reader,
 * so a half-filled record is not returned. Bootstrap leads to the readers of the records nested in
 * it. The `to_text` functions print what the matching `to_json` builds, so a key renamed in a
 * reader must be renamed in its writer as well.
 */
#include "api/records.hpp"

#include <utility>

namespace velmorin::api {

// Also reads back what `to_text(const Session&)` wrote: the null written for a missing `full_name`
// returns as absent.
Result<Session> Session::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Session s;
  s.access_token = VTRY(o.required<std::string>("access_token"));
  s.refresh_token = VTRY(o.required<std::string>("refresh_token"));
  s.expires_at = VTRY(o.required<std::uint64_t>("expires_at"));
  s.email = VTRY(o.required<std::string>("email"));
  s.full_name = VTRY(o.optional<std::string>("full_name"));
  return s;
}

// An empty object is valid here and gives a user with both fields absent, which differs from a
// reply with no user at all.
Result<TokenUser> TokenUser::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  TokenUser u;
  u.email = VTRY(o.optional<std::string>("email"));
  u.full_name = VTRY(o.optional<std::string>("full_name"));
  return u;
}

Result<TokenResponse> TokenResponse::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  TokenResponse t;
  t.access_token = VTRY(o.required<std::string>("access_token"));
  t.refresh_token = VTRY(o.optional<std::string>("refresh_token"));
  // A span, such as 3600 seconds from now, whereas `Session::expires_at` is a moment; the one
  // cannot be copied into the other.
  t.expires_in = VTRY(o.optional<std::uint64_t>("expires_in"));
  t.user = VTRY(o.optional<TokenUser>("user"));
  return t;
}

Result<Template> Template::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Template t;
  t.id = VTRY(o.required<std::int64_t>("id"));
  t.name = VTRY(o.required<std::string>("name"));
  // Absent is kept apart from 0, so a folder whose id is 0 would still be a folder.
  t.folder_id = VTRY(o.optional<std::int64_t>("folder_id"));
  return t;
}

Result<TemplateFolder> TemplateFolder::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  TemplateFolder f;
  f.id = VTRY(o.required<std::int64_t>("id"));
  f.name = VTRY(o.required<std::string>("name"));
  // Taken as given: nothing here checks that the parent exists or that folders do not form a loop,
  // so code that walks up the parents must allow for both.
  f.parent_id = VTRY(o.optional<std::int64_t>("parent_id"));
  return f;
}

// No key is required, so an empty object reads as a default Stt, the same value Bootstrap uses
// when "stt" is missing.
Result<Stt> Stt::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Stt s;
  s.websocket_url = VTRY(o.with_default<std::string>("websocket_url", ""));
  s.environment = VTRY(o.with_default<std::string>("environment", ""));
  s.service = VTRY(o.with_default<std::string>("service", ""));
  s.stt_context = VTRY(o.with_default<std::string>("stt_context", ""));
  s.terms = VTRY(o.with_default<std::vector<std::string>>("terms", {}));
  s.department = VTRY(o.with_default<std::string>("department", ""));
  s.topic = VTRY(o.with_default<std::string>("topic", ""));
  return s;
}

// Tests presence, not value: `sounds` set to false or an empty `hotkey_modifiers` list still
// counts. A new preference must be added here, in the reader and in the writer.
bool DesktopPreferences::any() const {
  return ai_cleanup || sounds || save_dictations || theme || hotkey_key || hotkey_modifiers ||
         double_tap_ms;
}

Result<DesktopPreferences> DesktopPreferences::read_json(const json::Value& v,
                                                         std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  DesktopPreferences p;
  p.ai_cleanup = VTRY(o.optional<bool>("ai_cleanup"));
  p.sounds = VTRY(o.optional<bool>("sounds"));
  p.save_dictations = VTRY(o.optional<bool>("save_dictations"));
  p.theme = VTRY(o.optional<config::Theme>("theme"));
  p.hotkey_key = VTRY(o.optional<std::string>("hotkey_key"));
  p.hotkey_modifiers = VTRY(o.optional<std::vector<std::string>>("hotkey_modifiers"));
  p.double_tap_ms = VTRY(o.optional<std::uint64_t>("double_tap_ms"));
  return p;
}

// Just `default_language` must be there. Missing lists become empty ones, and missing preferences
// become a record whose `any` is false.
Result<Bootstrap> Bootstrap::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Bootstrap b;
  b.default_language = VTRY(o.required<std::string>("default_language"));
  b.default_note_template_id = VTRY(o.optional<std::int64_t>("default_note_template_id"));
  b.note_templates = VTRY(o.with_default<std::vector<Template>>("note_templates", {}));
  b.note_template_folders =
      VTRY(o.with_default<std::vector<TemplateFolder>>("note_template_folders", {}));
  b.stt = VTRY(o.with_default<Stt>("stt", {}));
  b.desktop_preferences = VTRY(o.with_default<DesktopPreferences>("desktop_preferences", {}));
  return b;
}

// Both texts may be missing, so an empty object is a valid reply with two empty strings; the
// caller has to decide what empty means.
Result<Transcription> Transcription::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Transcription t;
  t.transcript = VTRY(o.with_default<std::string>("transcript", ""));
  t.text = VTRY(o.with_default<std::string>("text", ""));
  return t;
}

// The key is required, so a reply without a token is an error here and does not pass as an empty
// token.
Result<SttToken> SttToken::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  return SttToken{VTRY(o.required<std::string>("access_token"))};
}

Result<WebSession> WebSession::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  return WebSession{VTRY(o.required<std::string>("url"))};
}

// Unlike the token and the web address, a missing text is accepted and becomes an empty string.
Result<Formatted> Formatted::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  return Formatted{VTRY(o.with_default<std::string>("text", ""))};
}

// The order of these assignments is the order of the keys in the text. The result holds both
// tokens in plain form, so keep it out of logs.
json::Ordered to_json(const Session& s) {
  json::Ordered o = json::Ordered::object();
  o["access_token"] = s.access_token;
  o["refresh_token"] = s.refresh_token;
  o["expires_at"] = s.expires_at;
  o["email"] = s.email;
  o["full_name"] = json::or_null(s.full_name);
  return o;
}

// A template outside any folder is written as id 7, name "A" and `folder_id` null; the key is not
// left out.
json::Ordered to_json(const Template& t) {
  json::Ordered o = json::Ordered::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["folder_id"] = json::or_null(t.folder_id);
  return o;
}

json::Ordered to_json(const TemplateFolder& f) {
  json::Ordered o = json::Ordered::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["parent_id"] = json::or_null(f.parent_id);
  return o;
}

// With `sounds` false and `double_tap_ms` 300, the object holds just those two keys,
// `double_tap_ms` first. With nothing set it is an empty object, not null.
json::Value to_json(const DesktopPreferences& p) {
  json::Value o = json::Value::object();
  if (p.ai_cleanup) o["ai_cleanup"] = *p.ai_cleanup;
  if (p.sounds) o["sounds"] = *p.sounds;
  if (p.save_dictations) o["save_dictations"] = *p.save_dictations;
  // Written by name, which has to be one the `config::Theme` reader accepts for the value to come
  // back.
  if (p.theme) o["theme"] = config::name_of(*p.theme);
  if (p.hotkey_key) o["hotkey_key"] = *p.hotkey_key;
  if (p.hotkey_modifiers) o["hotkey_modifiers"] = *p.hotkey_modifiers;
  if (p.double_tap_ms) o["double_tap_ms"] = *p.double_tap_ms;
  return o;
}

std::string to_text(const Session& s) { return json::compact(to_json(s)); }
std::string to_text(const Template& t) { return json::compact(to_json(t)); }
std::string to_text(const TemplateFolder& f) { return json::compact(to_json(f)); }
std::string to_text(const DesktopPreferences& p) { return json::compact(to_json(p)); }

}  // namespace velmorin::api
