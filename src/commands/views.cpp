/*
 * Derives the page records from settings, audio devices, the cached account data and the running
 * dictation, and turns them into JSON. The builders that take the state copy what they need out of
 * one slot after another, then fill a view directly or through its `of` function; the to_json
 * overloads then work on the finished view alone. Because the slots are read in turn, a view is
 * not one snapshot of the whole state. Nothing here fetches: data that is not cached yet shows up
 * as empty lists or null.
 */
#include "commands/views.hpp"

#include "keys/keys.hpp"
#include "platform/binding/binding.hpp"

namespace velmorin::commands {

// `key` and `modifiers` repeat the stored hotkey even when it is unavailable, so only the label
// shows the fallback.
ShortcutView ShortcutView::of(const config::Hotkey& hotkey) {
  ShortcutView v;
  v.key = hotkey.id;
  v.modifiers = hotkey.modifiers;
  if (platform::binding::available(hotkey.id)) {
    v.label = keys::describe(hotkey.id, keys::modifier_mask(hotkey.modifiers));
    // The result of find is dereferenced unchecked, which relies on available() accepting only ids
    // that the catalogue holds.
    v.types_text = keys::find(hotkey.id)->types_text;
  } else {
    // What the binding listens for meanwhile.
    v.unavailable = true;
    // The mask is 0 because the label names the bare fallback key, without the stored modifiers.
    v.label = keys::describe(keys::kFallbackName, 0);
  }
  return v;
}

AccountView AccountView::of(const config::Settings& s, std::optional<std::string> full_name) {
  AccountView v;
  // Being signed in follows from the stored e-mail, not from a session, so `full_name` can be null
  // while this is true.
  v.signed_in = s.account_email.has_value();
  v.email = s.account_email;
  v.full_name = std::move(full_name);
  v.base_url = s.base_url;
  v.onboarding_complete = s.onboarding_complete;
  v.ai_cleanup = s.ai_cleanup;
  v.sounds = s.sounds;
  v.theme = s.theme;
  v.save_dictations = s.save_dictations;
  // A setting never made looks the same to the pages as one turned off. `hold_ms` is not assigned
  // here and keeps its kHoldMs default.
  v.start_at_login = s.start_at_login.value_or(false);
  v.hotkey = ShortcutView::of(s.hotkey);
  v.double_tap_ms = s.hotkey.double_tap_ms;
  return v;
}

MicrophonesView MicrophonesView::of(const std::vector<audio::InputDevice>& devices,
                                    const std::optional<config::Microphone>& stored) {
  MicrophonesView v;
  for (const auto& d : devices) v.devices.push_back({d.id, d.name, d.is_default});
  if (stored) {
    v.selected = stored->id;
    // The name comes from the settings, so a microphone that is unplugged can still be named.
    v.selected_name = stored->name;
    // Assumed missing until a device with the same id turns up; names are not compared. With "a"
    // stored and devices "b" and "c" it stays true. With nothing stored, `missing` is false and
    // the selection null.
    v.missing = true;
    for (const auto& d : devices)
      if (d.id == stored->id) v.missing = false;
  }
  return v;
}

namespace {

template <class T>
json::Ordered list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  json::Ordered a = json::Ordered::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

json::Ordered templates(const std::vector<api::Template>& items) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : items) a.push_back(api::to_json(i));
  return a;
}

json::Ordered folders(const std::vector<api::TemplateFolder>& items) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : items) a.push_back(api::to_json(i));
  return a;
}

}  // namespace

// The order of the assignments is the key order of the output, here and in the overloads below, so
// a new field belongs at its declared place.
json::Ordered to_json(const ShortcutView& v) {
  json::Ordered o = json::Ordered::object();
  o["key"] = v.key;
  o["modifiers"] = v.modifiers;
  o["label"] = v.label;
  o["types_text"] = v.types_text;
  o["unavailable"] = v.unavailable;
  return o;
}

json::Ordered to_json(const AccountView& v) {
  json::Ordered o = json::Ordered::object();
  o["signed_in"] = v.signed_in;
  o["email"] = json::or_null(v.email);
  o["full_name"] = json::or_null(v.full_name);
  o["base_url"] = v.base_url;
  o["onboarding_complete"] = v.onboarding_complete;
  o["ai_cleanup"] = v.ai_cleanup;
  o["sounds"] = v.sounds;
  // Enums travel as their names, so the numeric values can change without affecting the pages.
  o["theme"] = std::string(config::name_of(v.theme));
  o["save_dictations"] = v.save_dictations;
  o["start_at_login"] = v.start_at_login;
  o["hotkey"] = to_json(v.hotkey);
  o["double_tap_ms"] = v.double_tap_ms;
  o["hold_ms"] = v.hold_ms;
  return o;
}

json::Ordered to_json(const ChordKey& v) {
  json::Ordered o = json::Ordered::object();
  o["id"] = v.id;
  o["name"] = v.name;
  return o;
}

json::Ordered to_json(const MicrophoneOption& v) {
  json::Ordered o = json::Ordered::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["is_default"] = v.is_default;
  return o;
}

json::Ordered to_json(const MicrophonesView& v) {
  json::Ordered o = json::Ordered::object();
  o["devices"] = list(v.devices);
  o["selected"] = json::or_null(v.selected);
  o["selected_name"] = json::or_null(v.selected_name);
  o["missing"] = v.missing;
  return o;
}

json::Ordered to_json(const PermissionsView& v) {
  json::Ordered o = json::Ordered::object();
  o["microphone"] = std::string(platform::name(v.microphone));
  o["accessibility"] = std::string(platform::name(v.accessibility));
  o["platform"] = v.platform;
  o["needs_restart"] = v.needs_restart;
  return o;
}

json::Ordered to_json(const TemplatesView& v) {
  json::Ordered o = json::Ordered::object();
  o["templates"] = templates(v.templates);
  o["folders"] = folders(v.folders);
  o["note_template_id"] = json::or_null(v.note_template_id);
  // Lets a page tell an account without templates from lists that could not be loaded.
  o["loaded"] = v.loaded;
  return o;
}

json::Ordered to_json(const BarView& v) {
  json::Ordered o = json::Ordered::object();
  o["templates"] = templates(v.templates);
  o["folders"] = folders(v.folders);
  o["note_template_id"] = json::or_null(v.note_template_id);
  o["template_applies"] = v.template_applies;
  return o;
}

std::optional<std::int64_t> effective_template(dictation::AppState& state) {
  // The outer optional says whether a choice was made, the inner one holds it. A chosen null gives
  // an engaged outer value and returns null; no choice gives an empty outer value and goes on to
  // the account's default.
  auto chosen = state.settings.with([](const config::Settings& s) {
    return s.template_chosen ? std::optional<std::optional<std::int64_t>>(s.note_template_id)
                             : std::nullopt;
  });
  if (chosen) return *chosen;
  return state.cached_bootstrap.with([](const std::optional<api::Bootstrap>& b) {
    return b ? b->default_note_template_id : std::nullopt;
  });
}

// A running dictation decides by whether it is latched. One still starting decides by its gesture,
// with true while that is unknown. When idle the answer is true.
bool template_applies(dictation::AppState& state) {
  auto active = state.active.with([](const std::optional<dictation::Active>& a) {
    return a ? std::optional<bool>(a->latched) : std::nullopt;
  });
  if (active) return *active;
  if (state.starting.load()) return state.start_gesture.get().value_or(true);
  return true;
}

AccountView account_view(dictation::AppState& state) {
  auto settings = state.settings.get();
  // Without a cached session the name is null, whatever the settings say.
  auto full_name = state.cached_session.with([](const std::optional<api::Session>& s) {
    return s ? s->full_name : std::nullopt;
  });
  return AccountView::of(settings, std::move(full_name));
}

MicrophonesView microphones_view(dictation::AppState& state) {
  // The choice is copied out first, so the devices are not listed inside the settings callback.
  auto stored = state.settings.with([](const config::Settings& s) { return s.microphone; });
  return MicrophonesView::of(audio::input_devices(), stored);
}

BarView bar_view(dictation::AppState& state) {
  BarView v;
  // With no bootstrap cached the lists stay empty, and unlike TemplatesView this record has no
  // flag to say so.
  state.cached_bootstrap.with([&](const std::optional<api::Bootstrap>& b) {
    if (!b) return;
    v.templates = b->note_templates;
    v.folders = b->note_template_folders;
  });
  v.note_template_id = effective_template(state);
  v.template_applies = template_applies(state);
  return v;
}

std::vector<ChordKey> chord_keys() {
  std::vector<ChordKey> out;
  // The views from the key table are copied into owned strings; the catalogue name becomes `id`
  // and the label becomes `name`.
  for (const auto& [name, label] : keys::chord_keys())
    out.push_back({std::string(name), std::string(label)});
  return out;
}

}  // namespace velmorin::commands
