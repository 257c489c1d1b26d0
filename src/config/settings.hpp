// The user's settings and their file form. `Settings{}` holds the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace velmorin::config {

inline constexpr std::string_view kDefaultBaseUrl = "https://app.velmorin.com";
inline constexpr std::uint64_t kDefaultDoubleTapMs = 400;

enum class Theme { Dark, Light, System };
// "dark", "light", "system".
std::string_view name_of(Theme theme);
std::optional<Theme> theme_named(std::string_view name);

// The legacy named hotkeys, read only to migrate them.
enum class HotkeyKey { Fn, RightCtrl, LeftCtrl, RightAlt, RightShift };
// "fn", "right_ctrl", "left_ctrl", "right_alt", "right_shift".
std::string_view name_of(HotkeyKey key);
std::optional<HotkeyKey> hotkey_key_named(std::string_view name);
// The macOS key code a legacy name stood for.
std::uint32_t code_of(HotkeyKey key);

struct Hotkey {
  std::string id = "ControlRight";      // a key catalogue name
  std::vector<std::string> modifiers;   // "ctrl", "alt", "shift", "meta"
  std::uint64_t double_tap_ms = kDefaultDoubleTapMs;
  std::optional<std::uint32_t> code;    // legacy, cleared by loading
  std::optional<HotkeyKey> key;         // legacy, cleared by loading

  // A missing "id" reads as empty (the old format), not as the default.
  static Result<Hotkey> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct Microphone {
  std::string id;
  std::string name;

  static Result<Microphone> read_json(const json::Value& v, std::string_view where);
  friend bool operator==(const Microphone&, const Microphone&) = default;
};

// Fields in file order.
struct Settings {
  std::string base_url{kDefaultBaseUrl};
  std::optional<std::int64_t> note_template_id;
  bool template_chosen = false;
  std::string language;
  Hotkey hotkey;
  bool onboarding_complete = false;
  std::optional<std::string> account_email;
  bool ai_cleanup = true;
  bool sounds = true;
  Theme theme = Theme::Dark;
  std::optional<Microphone> microphone;
  bool save_dictations = true;
  std::optional<bool> start_at_login;
  std::optional<std::string> dismissed_update;

  // The record as read, before migration.
  static Result<Settings> read_json(const json::Value& v, std::string_view where);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the text of a settings file and migrates a hotkey of the old format (empty id) to a
// catalogue name; the legacy `code` and `key` come back cleared. Any reading error makes the
// whole text invalid.
Result<Settings> parse(std::string_view text);
// The file form: every key in field order, absent values as null, two-space indentation, no
// newline after the closing brace.
std::string to_text(const Settings& settings);

}  // namespace velmorin::config

namespace velmorin::json {

template <>
struct Read<config::Theme> {
  static Result<config::Theme> read(const Value& v, std::string_view where);
};
template <>
struct Read<config::HotkeyKey> {
  static Result<config::HotkeyKey> read(const Value& v, std::string_view where);
};

}  // namespace velmorin::json
