// Reading a page call's arguments: the kinds a command takes (strict booleans, integers that
// are JSON integers fitting 64 bits, texts, optional values that may be absent or null) and the
// patch that the preference command takes. Errors name the key, the command and the reason,
// never the value: passwords, codes and tokens pass through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/settings.hpp"

namespace velmorin::commands {

// A hotkey to store: the key id as given and the modifier names as given.
struct ShortcutPatch {
  std::string key;
  std::vector<std::string> modifiers;
  friend bool operator==(const ShortcutPatch&, const ShortcutPatch&) = default;
};

// A partial change of the settings; an absent field leaves its setting alone.
struct PreferencesPatch {
  std::optional<bool> ai_cleanup;
  std::optional<bool> sounds;
  std::optional<config::Theme> theme;
  std::optional<bool> save_dictations;
  std::optional<bool> start_at_login;
  std::optional<ShortcutPatch> hotkey;
  std::optional<std::uint64_t> double_tap_ms;
  std::optional<std::string> base_url;
  friend bool operator==(const PreferencesPatch&, const PreferencesPatch&) = default;
};

// An object (its keys matched exactly, others ignored, null as absent) or an array of exactly
// eight elements in field order.
Result<PreferencesPatch> read_preferences_patch(const json::Value& v);
// An object with a required string "key" and an optional list of strings "modifiers" (null
// refused), or an array of one or two elements.
Result<ShortcutPatch> read_shortcut_patch(const json::Value& v);

// The arguments of one call. Keys a command does not take are never looked at.
class Args {
 public:
  Args(std::string_view command, const json::Value& payload)
      : command_(command), payload_(&payload) {}

  Result<bool> boolean(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> text_or_null(std::string_view key) const;
  Result<std::optional<std::int64_t>> integer_or_null(std::string_view key) const;
  Result<PreferencesPatch> patch(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const json::Value* payload_;
};

}  // namespace velmorin::commands
