/*
 * Covers the shared dictation state: the text of its status events, the choice of language, and
 * what happens when an account's record is adopted. The adoption tests go through one fixture
 * holding a temporary home, fake ports and a fresh state. An accepted record is cached and
 * announced, and changed preferences also reach the settings, the theme, the armed key and the
 * recogniser. The binding's target and armed flag are global, so the fixture resets them before
 * each use.
 */
#include "dictation/state.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/file.hpp"
#include "hotkey/recognizer.hpp"
#include "keys/keys.hpp"
#include "platform/binding/binding.hpp"
#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::dictation {
namespace {

namespace binding = platform::binding;

// Only the language and the preferences are filled in. The language also serves as a mark by which
// a test recognises the cached record.
api::Bootstrap bootstrap(std::string language, api::DesktopPreferences prefs = {}) {
  api::Bootstrap b;
  b.default_language = std::move(language);
  b.desktop_preferences = std::move(prefs);
  return b;
}

// Preferences built field by field: {.sounds = false} and the like.
struct Prefs {
  std::optional<bool> ai_cleanup = {}, sounds = {}, save_dictations = {};
  std::optional<config::Theme> theme = {};
  std::optional<std::string> hotkey_key = {};
  std::optional<std::vector<std::string>> hotkey_modifiers = {};
  std::optional<std::uint64_t> double_tap_ms = {};
  // Copies the optionals themselves, so a field left out of a table row stays unset instead of
  // becoming false or empty.
  operator api::DesktopPreferences() const {  // NOLINT: built inline in tables
    api::DesktopPreferences p;
    p.ai_cleanup = ai_cleanup;
    p.sounds = sounds;
    p.save_dictations = save_dictations;
    p.theme = theme;
    p.hotkey_key = hotkey_key;
    p.hotkey_modifiers = hotkey_modifiers;
    p.double_tap_ms = double_tap_ms;
    return p;
  }
};

TEST(StateEvent, LeavesOutAnAbsentMessage) {
  EXPECT_EQ((StateEvent{Status::Idle, {}}.to_text()), R"({"status":"idle"})");
  EXPECT_EQ((StateEvent{Status::Error, "Sign in to Velmorin first"}.to_text()),
            R"({"status":"error","message":"Sign in to Velmorin first"})");
  // Listed in the order of the enum, because the loop uses the status value as the index. A status
  // added before Error needs its name here too, or the loop runs past the table.
  const char* names[] = {"idle", "preparing", "listening", "paused", "processing", "pasted",
                         "error"};
  for (int i = 0; i <= static_cast<int>(Status::Error); ++i)
    EXPECT_EQ(name(static_cast<Status>(i)), names[i]);
}

// The user's own setting wins, then the account's default, then en-US. An empty string counts as
// no choice at either level.
TEST(AppState, EffectiveLanguage) {
  struct Case {
    const char* setting;
    std::optional<const char*> account;  // none: no bootstrap cached
    const char* expected;
  };
  const Case cases[] = {
      {"de-DE", "fr-FR", "de-DE"},
      {"", "fr-FR", "fr-FR"},
      {"", "", "en-US"},
      {"", std::nullopt, "en-US"},
  };
  for (const auto& c : cases) {
    AppState state;
    state.settings.with([&](config::Settings& s) { s.language = c.setting; });
    if (c.account) state.cached_bootstrap.set(bootstrap(*c.account));
    EXPECT_EQ(state.effective_language(), c.expected) << c.setting;
  }
}

class Adoption : public ::testing::Test {
 protected:
  // Arms the fallback key with no modifiers and marks it as not held. AccountPreferences calls
  // this again for each row, since one row's key and window would otherwise carry over to the
  // next.
  void SetUp() override {
    binding::arm(keys::kFallbackCode, 0);
    binding::ARMED = false;
    state->recognizer.set(hotkey::Recognizer::create(400, nullptr, nullptr));
  }
  config::Settings saved() { return config::load(); }

  // The order of these members matters: HOME is set from the temporary directory, and the app is
  // built from the state and the fake shell.
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::FakePorts shell;
  AppHandle app = shell.app(state);
};

TEST_F(Adoption, AccountPreferences) {
  struct Case {
    const char* name;
    Prefs prefs;
    bool changes;
    std::uint32_t target;  // the binding afterwards
    std::uint64_t window;  // the recogniser's double-tap window afterwards
  };
  const Case cases[] = {
      {"none present", {}, false, 62, 400},
      {"equal to the local values",
       {.ai_cleanup = true, .sounds = true, .theme = config::Theme::Dark, .hotkey_key = "ControlRight",
        .hotkey_modifiers = std::vector<std::string>{}, .double_tap_ms = 400},
       false, 62, 400},
      {"a changed hotkey", {.hotkey_key = "F5", .hotkey_modifiers = {{"ctrl"}}}, true, 96, 400},
      {"a hotkey the catalogue lacks arms Right Control", {.hotkey_key = "Hyper"}, true, 62, 400},
      {"a Mac's Fn arms Right Control", {.hotkey_key = "Fn"}, true, 62, 400},
      {"a window outside the clamp is taken as it is", {.double_tap_ms = 5000}, true, 62, 5000},
      {"sounds only", {.sounds = false}, true, 62, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    state->settings.set({});
    // Clears the folder under the temporary home, so that a file saved by an earlier row cannot
    // pass for this row's save.
    std::filesystem::remove_all(home.path() / "Library");
    shell.pages->emitted.clear();
    // The fake shell lives through all rows and its counter keeps growing, so the difference is
    // checked.
    int themes = shell.windows->themes_applied;
    binding::ARMED = true;  // the hotkey is down while the record arrives

    adopt_bootstrap(*app, bootstrap("de-DE", c.prefs), state->account_epoch());

    // The theme is applied once for a change of any kind, even for "sounds only".
    EXPECT_EQ(shell.windows->themes_applied - themes, c.changes ? 1 : 0);
    EXPECT_EQ(config::path() && std::filesystem::exists(*config::path()), c.changes);
    // Key names that cannot be armed fall back to 62, yet the settings keep the name as it was
    // sent.
    EXPECT_EQ(binding::TARGET, c.target);
    if (c.changes) {
      EXPECT_EQ(saved(), state->settings.get());
    }
    // Re-arming with the same key and mask leaves a held hotkey armed.
    EXPECT_EQ(binding::ARMED.load(), c.target == 62);
    // The 5000 row shows that the new window reaches the running recogniser without being clamped.
    EXPECT_EQ(state->recognizer.get()->double_tap_ms, c.window);
    // Cached and announced in every case.
    EXPECT_EQ(state->cached_bootstrap.get()->default_language, "de-DE");
    EXPECT_EQ(shell.pages->payloads(kBarEvent), std::vector<std::string>{"null"});
  }
  EXPECT_EQ(binding::TARGET_MODIFIERS, 0u);
}

TEST_F(Adoption, ModifiersArmTheirMask) {
  adopt_bootstrap(*app,
                  bootstrap("", Prefs{.hotkey_key = "KeyK",
                                      .hotkey_modifiers = {{"ctrl", "alt"}}}),
                  state->account_epoch());
  EXPECT_EQ(binding::TARGET, 40u);
  // The mask for ctrl and alt together.
  EXPECT_EQ(binding::TARGET_MODIFIERS, 6u);
  EXPECT_FALSE(binding::ARMED);
}

TEST_F(Adoption, ARecordFetchedBeforeASignOutIsDropped) {
  // Noted before the sign-out, as a fetch would do. Advancing the epoch makes the record stale,
  // and it must then leave no trace in the cache, settings, events or theme.
  auto epoch = state->account_epoch();
  state->advance_account_epoch();
  adopt_bootstrap(*app, bootstrap("de-DE", Prefs{.sounds = false}), epoch);
  EXPECT_FALSE(state->cached_bootstrap.get());
  EXPECT_TRUE(state->settings.get().sounds);
  EXPECT_EQ(shell.pages->emitted.size(), 0u);
  EXPECT_EQ(shell.windows->themes_applied, 0);
}

TEST_F(Adoption, AFailedSaveKeepsTheChangeAndLogsOnce) {
  // Replaces the fixture's HOME for this test. Without it the settings cannot be saved, while the
  // change in memory and the caching still go through.
  test::ScopedEnv no_home("HOME", std::nullopt);
  log::Capture logs;
  adopt_bootstrap(*app, bootstrap("", Prefs{.sounds = false}), state->account_epoch());
  EXPECT_FALSE(state->settings.get().sounds);
  auto errors = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Error) {
      ++errors;
      EXPECT_EQ(r.target, "velmorin_desktop_lib::dictation");
      EXPECT_EQ(r.message.rfind("could not save settings: ", 0), 0u) << r.message;
    }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(state->cached_bootstrap.get());
}

}  // namespace
}  // namespace velmorin::dictation
