/*
 * Checks how preferences fetched for an account are merged into the local settings. An unset
 * preference leaves its setting alone, a set one is copied over as it stands, and the return value
 * tells whether anything really differed. The first test works through a table of partial records
 * against one starting point; the second sends a full record and makes sure that settings outside
 * it survive.
 */
#include "dictation/state.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "api/records.hpp"

namespace velmorin::dictation {
namespace {

using config::Hotkey;
using config::Settings;
using config::Microphone;
using config::Theme;

TEST(AdoptPreferences, TakesPresentPreferencesAndReportsChange) {
  struct Case {
    const char* what;
    api::DesktopPreferences prefs;
    bool changed;
  };
  // Starts from a record with nothing set and lets the lambda fill in a few fields, so each row
  // names just what it is about.
  auto prefs = [](auto change) {
    api::DesktopPreferences p;
    change(p);
    return p;
  };
  Settings local;
  // Two modifiers are needed here, so that one row can reorder them and another can drop one.
  local.hotkey = Hotkey{"KeyK", {"ctrl", "alt"}, 400, {}, {}};
  const Case cases[] = {
      {"nothing present", {}, false},
      {"all equal", prefs([](auto& p) {
         p.ai_cleanup = true;
         p.sounds = true;
         p.save_dictations = true;
         p.theme = Theme::Dark;
         p.hotkey_key = "KeyK";
         p.hotkey_modifiers = std::vector<std::string>{"ctrl", "alt"};
         p.double_tap_ms = 400;
       }),
       false},
      {"modifiers reordered", prefs([](auto& p) { p.hotkey_modifiers = std::vector<std::string>{"alt", "ctrl"}; }), true},
      {"modifiers shorter", prefs([](auto& p) { p.hotkey_modifiers = std::vector<std::string>{"ctrl"}; }), true},
      {"sounds off", prefs([](auto& p) { p.sounds = false; }), true},
      {"theme", prefs([](auto& p) { p.theme = Theme::System; }), true},
      {"unknown key taken as is", prefs([](auto& p) { p.hotkey_key = "Hyper"; }), true},
      {"window not clamped", prefs([](auto& p) { p.double_tap_ms = 5000; }), true},
      {"one equal, one changed", prefs([](auto& p) {
         p.ai_cleanup = true;
         p.save_dictations = false;
       }),
       true},
  };
  for (const auto& c : cases) {
    Settings s = local;
    EXPECT_EQ(adopt_preferences(s, c.prefs), c.changed) << c.what;
    // Builds the expected result from the untouched start. For "modifiers shorter" just the
    // modifier list becomes ctrl, while KeyK and 400 stay.
    Settings expected = local;
    if (c.prefs.ai_cleanup) expected.ai_cleanup = *c.prefs.ai_cleanup;
    if (c.prefs.sounds) expected.sounds = *c.prefs.sounds;
    if (c.prefs.save_dictations) expected.save_dictations = *c.prefs.save_dictations;
    if (c.prefs.theme) expected.theme = *c.prefs.theme;
    if (c.prefs.hotkey_key) expected.hotkey.id = *c.prefs.hotkey_key;
    if (c.prefs.hotkey_modifiers) expected.hotkey.modifiers = *c.prefs.hotkey_modifiers;
    if (c.prefs.double_tap_ms) expected.hotkey.double_tap_ms = *c.prefs.double_tap_ms;
    EXPECT_EQ(s, expected) << c.what;
  }
}

TEST(AdoptPreferences, LeavesLocalSettingsAlone) {
  Settings s;
  s.base_url = "http://127.0.0.1:1";
  s.note_template_id = 3;
  s.template_chosen = true;
  s.language = "de";
  s.onboarding_complete = true;
  s.account_email = "a@b";
  s.microphone = Microphone{"m", "M"};
  s.start_at_login = false;
  s.dismissed_update = "1.0";
  // Copied before the merge, so that account, microphone and other local values are compared too.
  Settings before = s;
  api::DesktopPreferences p;
  p.ai_cleanup = false;
  p.sounds = false;
  p.save_dictations = false;
  p.theme = Theme::Light;
  p.hotkey_key = "F5";
  // An empty list is still a set preference, unlike an optional left unset.
  p.hotkey_modifiers = std::vector<std::string>{};
  p.double_tap_ms = 200;
  EXPECT_TRUE(adopt_preferences(s, p));
  before.ai_cleanup = before.sounds = before.save_dictations = false;
  before.theme = Theme::Light;
  before.hotkey = Hotkey{"F5", {}, 200, {}, {}};
  EXPECT_EQ(s, before);
}


}  // namespace
}  // namespace velmorin::dictation
