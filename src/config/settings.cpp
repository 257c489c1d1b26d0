/*
 * Converts settings between their record and their JSON text, and lifts hotkeys of the old format
 * to catalogue names on the way in. Reading goes from parse through Settings::read_json and the
 * nested readers, then through migrate; to_text is the way back. The two name tables serve both
 * directions, so a name that is written can be read again. A key added to the record has to be
 * handled in both read_json and to_text, or its value is lost on the next save and load.
 */
#include "config/settings.hpp"

#include <array>
#include <utility>

#include "keys/keys.hpp"

namespace velmorin::config {

namespace {

// A theme without a row here would be written as "dark" by name_of, and its own name would be
// refused on reading.
constexpr std::array<std::pair<Theme, std::string_view>, 3> kThemes{{
    {Theme::Dark, "dark"}, {Theme::Light, "light"}, {Theme::System, "system"}}};

// Ties an old hotkey name to the key code through which migrate finds its catalogue row.
struct LegacyKey {
  HotkeyKey key;
  std::string_view name;
  std::uint32_t code;
};
constexpr std::array<LegacyKey, 5> kLegacyKeys{{{HotkeyKey::Fn, "fn", 63},
                                                {HotkeyKey::RightCtrl, "right_ctrl", 62},
                                                {HotkeyKey::LeftCtrl, "left_ctrl", 59},
                                                {HotkeyKey::RightAlt, "right_alt", 61},
                                                {HotkeyKey::RightShift, "right_shift", 60}}};

// The old format named the hotkey by a key code or a legacy name; the catalogue's first row
// with that code gives the name, else the default key.
void migrate(Hotkey& h) {
  // A non-zero code wins over a legacy name, and with neither the fallback code is used. For
  // example, code 0 with key "right_alt" gives 61, while code 59 with the same key gives 59. A
  // hotkey that already has an id keeps it.
  if (h.id.empty()) {
    std::uint32_t code = keys::kFallbackCode;
    if (h.code && *h.code != 0) {
      code = *h.code;
    } else if (h.key) {
      code = code_of(*h.key);
    }
    const keys::Key* k = keys::find_code(code);
    // A code that the catalogue does not know ends as the fallback name, so the id is not left
    // empty.
    h.id = k ? std::string(k->name) : std::string(keys::kFallbackName);
  }
  // Cleared even when the id was already set, so that to_text does not write the old keys back.
  h.code.reset();
  h.key.reset();
}

}  // namespace

Result<Microphone> Microphone::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Microphone m;
  m.id = VTRY(o.required<std::string>("id"));
  m.name = VTRY(o.required<std::string>("name"));
  return m;
}

Result<Hotkey> Hotkey::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Hotkey h;
  // The empty default is the mark by which migrate recognises the old format. Using the struct's
  // default id here would hide a legacy code or name.
  h.id = VTRY(o.with_default<std::string>("id", ""));
  h.modifiers = VTRY(o.with_default<std::vector<std::string>>("modifiers", {}));
  h.double_tap_ms = VTRY(o.with_default<std::uint64_t>("double_tap_ms", kDefaultDoubleTapMs));
  h.code = VTRY(o.optional<std::uint32_t>("code"));
  h.key = VTRY(o.optional<HotkeyKey>("key"));
  return h;
}

// Defaults come from the fresh `s`, so a file from before a field existed still loads. The first
// value that cannot be read ends the function with its error.
Result<Settings> Settings::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  Settings s;
  s.base_url = VTRY(o.with_default<std::string>("base_url", std::move(s.base_url)));
  s.note_template_id = VTRY(o.optional<std::int64_t>("note_template_id"));
  s.template_chosen = VTRY(o.with_default<bool>("template_chosen", s.template_chosen));
  s.language = VTRY(o.with_default<std::string>("language", s.language));
  // A file without "hotkey" gets the default hotkey with its id filled in; a "hotkey" object
  // without "id" gets an empty id and goes through migration.
  s.hotkey = VTRY(o.with_default<Hotkey>("hotkey", std::move(s.hotkey)));
  s.onboarding_complete = VTRY(o.with_default<bool>("onboarding_complete", s.onboarding_complete));
  s.account_email = VTRY(o.optional<std::string>("account_email"));
  s.ai_cleanup = VTRY(o.with_default<bool>("ai_cleanup", s.ai_cleanup));
  s.sounds = VTRY(o.with_default<bool>("sounds", s.sounds));
  s.theme = VTRY(o.with_default<Theme>("theme", s.theme));
  s.microphone = VTRY(o.optional<Microphone>("microphone"));
  s.save_dictations = VTRY(o.with_default<bool>("save_dictations", s.save_dictations));
  s.start_at_login = VTRY(o.optional<bool>("start_at_login"));
  s.dismissed_update = VTRY(o.optional<std::string>("dismissed_update"));
  return s;
}

std::string_view name_of(Theme theme) {
  for (const auto& [t, name] : kThemes)
    if (t == theme) return name;
  // Reached only by a value that has no row in the table.
  return "dark";
}

std::optional<Theme> theme_named(std::string_view name) {
  for (const auto& [t, n] : kThemes)
    if (n == name) return t;
  return std::nullopt;
}

std::string_view name_of(HotkeyKey key) {
  for (const auto& l : kLegacyKeys)
    if (l.key == key) return l.name;
  return "fn";
}

std::optional<HotkeyKey> hotkey_key_named(std::string_view name) {
  for (const auto& l : kLegacyKeys)
    if (l.name == name) return l.key;
  return std::nullopt;
}

std::uint32_t code_of(HotkeyKey key) {
  for (const auto& l : kLegacyKeys)
    if (l.key == key) return l.code;
  // The same fallback as name_of gives for a key without a row: Fn.
  return keys::kFnCode;
}

Result<Settings> parse(std::string_view text) {
  auto v = VTRY(json::parse(text, "settings"));
  auto s = VTRY(json::read_as<Settings>(v, "settings"));
  // Runs only after the whole record has been read, since it needs the id, the code and the legacy
  // name together.
  migrate(s.hotkey);
  return s;
}

std::string to_text(const Settings& s) {
  json::Ordered hotkey = json::Ordered::object();
  hotkey["id"] = s.hotkey.id;
  hotkey["modifiers"] = s.hotkey.modifiers;
  hotkey["double_tap_ms"] = s.hotkey.double_tap_ms;
  // The legacy keys are left out when unset, not written as null. After parse they are always
  // unset, so they appear only for a record that was filled in some other way.
  if (s.hotkey.code) hotkey["code"] = *s.hotkey.code;
  if (s.hotkey.key) hotkey["key"] = name_of(*s.hotkey.key);

  // Starts as null, so that without a chosen microphone the key is still written.
  json::Ordered microphone(nullptr);
  if (s.microphone) {
    microphone = json::Ordered::object();
    microphone["id"] = s.microphone->id;
    microphone["name"] = s.microphone->name;
  }

  json::Ordered o = json::Ordered::object();
  o["base_url"] = s.base_url;
  o["note_template_id"] = json::or_null(s.note_template_id);
  o["template_chosen"] = s.template_chosen;
  o["language"] = s.language;
  o["hotkey"] = std::move(hotkey);
  o["onboarding_complete"] = s.onboarding_complete;
  o["account_email"] = json::or_null(s.account_email);
  o["ai_cleanup"] = s.ai_cleanup;
  o["sounds"] = s.sounds;
  o["theme"] = name_of(s.theme);
  o["microphone"] = std::move(microphone);
  o["save_dictations"] = s.save_dictations;
  o["start_at_login"] = json::or_null(s.start_at_login);
  o["dismissed_update"] = json::or_null(s.dismissed_update);
  return json::pretty(o);
}

}  // namespace velmorin::config

namespace velmorin::json {

Result<config::Theme> Read<config::Theme>::read(const Value& v, std::string_view where) {
  // The type is checked first because get_ref needs a string. A value of another type and an
  // unknown name such as "blue" end in the same error.
  if (v.is_string())
    if (auto t = config::theme_named(v.get_ref<const std::string&>())) return *t;
  return detail::wrong_type(where, "a theme (\"dark\", \"light\" or \"system\")");
}

Result<config::HotkeyKey> Read<config::HotkeyKey>::read(const Value& v, std::string_view where) {
  // As for themes, an unknown name is an error and not a fall back to Fn, so it makes parse fail.
  if (v.is_string())
    if (auto k = config::hotkey_key_named(v.get_ref<const std::string&>())) return *k;
  return detail::wrong_type(
      where,
      "a legacy hotkey name (\"fn\", \"right_ctrl\", \"left_ctrl\", \"right_alt\" or \"right_shift\")");
}

}  // namespace velmorin::json
