// The records the pages are answered with, written as compact JSON objects in their declared
// key order with absent values as null, and the builders that derive them from the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "audio/audio.hpp"
#include "base/json.hpp"
#include "config/settings.hpp"
#include "dictation/state.hpp"
#include "platform/permission.hpp"

namespace velmorin::commands {

// The gesture recogniser's hold threshold, as the pages show it.
inline constexpr std::uint64_t kHoldMs = 350;

struct ShortcutView {
  std::string key;
  std::vector<std::string> modifiers;
  std::string label;
  bool types_text = false;
  bool unavailable = false;

  // A key id that no catalogue row has is unavailable and labelled as the Fn key it falls
  // back to.
  static ShortcutView of(const config::Hotkey& hotkey);
  friend bool operator==(const ShortcutView&, const ShortcutView&) = default;
};

struct AccountView {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> full_name;
  std::string base_url;
  bool onboarding_complete = false;
  bool ai_cleanup = false;
  bool sounds = false;
  config::Theme theme = config::Theme::Dark;
  bool save_dictations = false;
  bool start_at_login = false;
  ShortcutView hotkey;
  std::uint64_t double_tap_ms = 0;
  std::uint64_t hold_ms = kHoldMs;

  static AccountView of(const config::Settings& settings, std::optional<std::string> full_name);
};

struct ChordKey {
  std::string id;
  std::string name;
};

struct MicrophoneOption {
  std::string id;
  std::string name;
  bool is_default = false;
};

struct MicrophonesView {
  std::vector<MicrophoneOption> devices;
  std::optional<std::string> selected;
  std::optional<std::string> selected_name;
  bool missing = false;

  static MicrophonesView of(const std::vector<audio::InputDevice>& devices,
                            const std::optional<config::Microphone>& stored);
};

struct PermissionsView {
  platform::Permission microphone = platform::Permission::Denied;
  platform::Permission accessibility = platform::Permission::Denied;
  std::string platform = "macos";
  bool needs_restart = false;
};

struct TemplatesView {
  std::vector<api::Template> templates;
  std::vector<api::TemplateFolder> folders;
  std::optional<std::int64_t> note_template_id;
  bool loaded = false;
};

struct BarView {
  std::vector<api::Template> templates;
  std::vector<api::TemplateFolder> folders;
  std::optional<std::int64_t> note_template_id;
  bool template_applies = true;
};

json::Ordered to_json(const ShortcutView& v);
json::Ordered to_json(const AccountView& v);
json::Ordered to_json(const ChordKey& v);
json::Ordered to_json(const MicrophoneOption& v);
json::Ordered to_json(const MicrophonesView& v);
json::Ordered to_json(const PermissionsView& v);
json::Ordered to_json(const TemplatesView& v);
json::Ordered to_json(const BarView& v);

// The template that applies to latched dictations: the user's choice once one was made (null
// then means plain dictation), else the account's default.
std::optional<std::int64_t> effective_template(dictation::AppState& state);
// Whether the bar's template pill applies to the dictation now running or starting.
bool template_applies(dictation::AppState& state);

// Builders from the state, each slot locked only for its copy.
AccountView account_view(dictation::AppState& state);
MicrophonesView microphones_view(dictation::AppState& state);
BarView bar_view(dictation::AppState& state);
std::vector<ChordKey> chord_keys();

}  // namespace velmorin::commands
