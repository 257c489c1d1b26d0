/*
 * Runs the settings store against a real folder tree: the fixture points HOME at a temporary
 * folder, and tests plant settings.json by hand or through save(), then compare what load()
 * returns with what lies on disk. Loading falls back to defaults on a file that does not read and
 * leaves its text alone; the next save moves such a file to a .invalid name before replacing it.
 * Expected values start from default Settings, so a changed default reaches many cases at once.
 * The last test calls parse() directly and needs no folder.
 */
#include "config/file.hpp"
#include "config/settings.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "api/records.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::config {
namespace {

// Sets no legacy code or key. The default arguments, no modifiers and 400 ms, have to equal the
// defaults of Settings, or the cases that name only a key fail.
Hotkey hk(std::string id, std::vector<std::string> modifiers = {}, std::uint64_t ms = 400) {
  Hotkey h;
  h.id = std::move(id);
  h.modifiers = std::move(modifiers);
  h.double_tap_ms = ms;
  return h;
}

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// gtest builds a new fixture for each test. The settings folder is not made here, so a test can
// begin as a first start does, with nothing in HOME.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "Library" / "Application Support" / "Velmorin Desktop"; }
  fs::path file() const { return folder() / "settings.json"; }
  fs::path kept() const { return folder() / "settings.json.invalid"; }
  // Every name an unreadable file may be kept under, taken by a folder of its own.
  void occupy_every_kept_name() const {
    // The child keeps the name non-empty: a rename can put a folder in place of an empty one, but
    // nothing can be renamed over a folder that has something in it.
    fs::create_directories(kept() / "occupied");
    // The plain .invalid name counts as one of kKeptInvalidFiles, hence the start at 1: a limit of
    // 3 would give .invalid.1 and .invalid.2 here.
    for (int i = 1; i < kKeptInvalidFiles; ++i)
      fs::create_directories(folder() / ("settings.json.invalid." + std::to_string(i)) / "occupied");
  }
  void put(const std::string& text) {
    fs::create_directories(folder());
    write_file(file(), text);
  }
  // Lists folders as well as files, so a stray temporary file shows up in a comparison. Sorted
  // because directory_iterator gives no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to stay above env_: members are built in declaration order, and env_ reads home_.path() in
  // its initializer.
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}
Settings hotkey(std::string id, std::vector<std::string> modifiers = {}, std::uint64_t ms = 400) {
  // The lambda moves from parameters it holds by reference; that works because with() calls it
  // once, before this function returns.
  return with([&](Settings& s) { s.hotkey = hk(std::move(id), std::move(modifiers), ms); });
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndCreatesOnlyTheFolder) {
  EXPECT_EQ(load(), Settings{});
  // No X server reports Fn: a fresh install's hotkey is Right Control.
  EXPECT_EQ(Settings{}.hotkey, hk("ControlRight"));
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(path(), file());
}

// Each file is loaded (never changed by loading), saved back and loaded again. A file that
// does not read as settings gives the defaults and is kept aside by the save that replaces it.
TEST_F(SettingsFile, Table) {
  // The hotkey rows fix which field wins: a non-empty id beats code, and a known code beats key.
  // So code 56 with key right_shift gives ShiftLeft, while code 0 with left_ctrl falls through to
  // ControlLeft, and code 200 with no key ends at the default ControlRight.
  struct Case {
    const char* text;
    Settings expected;
    bool invalid;
  };
  const Settings defaults;
  // Null is accepted for some keys, such as microphone, and makes the whole file invalid for
  // others, such as sounds. One bad value discards the good ones too: theme blue with sounds false
  // loads as plain defaults. Two numbers sit just past a limit: 4294967296 is 2^32 and
  // 9223372036854775808 is 2^63. The literal with \xa7 is split because a hex escape takes in
  // every hex digit after it, and the a of "ais" is one.
  const Case cases[] = {
      {"{}", defaults, false},
      {R"({"hotkey":{"key":"right_alt"}})", hotkey("AltRight"), false},
      {R"({"hotkey":{"code":62}})", hotkey("ControlRight"), false},
      {R"({"hotkey":{"code":0,"key":"left_ctrl"}})", hotkey("ControlLeft"), false},
      {R"({"hotkey":{"code":200}})", hotkey("ControlRight"), false},
      {R"({"hotkey":{}})", hotkey("ControlRight"), false},
      {R"({"hotkey":{"code":63}})", hotkey("Fn"), false},
      // A stored Fn (a Mac's, through the account) stays stored.
      {R"({"hotkey":{"id":"Fn"}})", hotkey("Fn"), false},
      {R"({"hotkey":{"code":56,"key":"right_shift"}})", hotkey("ShiftLeft"), false},
      {R"({"hotkey":{"key":"fn","modifiers":["ctrl"],"double_tap_ms":250}})",
       hotkey("Fn", {"ctrl"}, 250), false},
      {R"({"hotkey":{"id":"","key":"right_shift"}})", hotkey("ShiftRight"), false},
      {R"({"hotkey":{"id":"F5","code":59}})", hotkey("F5"), false},
      {R"({"hotkey":{"id":"Hyper"}})", hotkey("Hyper"), false},
      {R"({"hotkey":{"id":"KeyK","modifiers":["meta","alt"],"double_tap_ms":99999}})",
       hotkey("KeyK", {"meta", "alt"}, 99999), false},
      {R"({"microphone":null,"account_email":null,"note_template_id":null,"start_at_login":null,"dismissed_update":null})",
       defaults, false},
      {R"({"future_key":{"a":[1,2]},"sounds":false,"x":null})",
       with([](Settings& s) { s.sounds = false; }), false},
      // A repeated key the settings do not read is skipped like any unknown key.
      {R"({"account_email":"dr@clinic.example","future":1,"future":{"k":1,"k":2}})",
       with([](Settings& s) { s.account_email = "dr@clinic.example"; }), false},
      {R"({"hotkey":{"id":"F5","extra":1,"extra":2}})", hotkey("F5"), false},
      {R"({
  "dismissed_update": "0.2.0", "start_at_login": false, "save_dictations": false,
  "microphone": {"name": "USB Mic", "id": "alsa_input.usb-1"}, "theme": "system",
  "sounds": false, "ai_cleanup": false, "account_email": "dr@clinic.example",
  "onboarding_complete": true, "hotkey": {"id": "F13", "modifiers": ["shift"], "double_tap_ms": 300},
  "language": "de-DE", "template_chosen": true, "note_template_id": -42,
  "base_url": "http://127.0.0.1:9/"})",
       with([](Settings& s) {
         s.base_url = "http://127.0.0.1:9/";
         s.note_template_id = -42;
         s.template_chosen = true;
         s.language = "de-DE";
         s.hotkey = hk("F13", {"shift"}, 300);
         s.onboarding_complete = true;
         s.account_email = "dr@clinic.example";
         s.ai_cleanup = false;
         s.sounds = false;
         s.theme = Theme::System;
         s.microphone = Microphone{"alsa_input.usb-1", "USB Mic"};
         s.save_dictations = false;
         s.start_at_login = false;
         s.dismissed_update = "0.2.0";
       }),
       false},
      {"{\"language\":\"fran\xc3\xa7" "ais\"}", with([](Settings& s) { s.language = "fran\xc3\xa7" "ais"; }),
       false},
      // Invalid files.
      {R"({"hotkey":{"key":"left_shift"}})", defaults, true},
      {R"({"theme":"blue","sounds":false})", defaults, true},
      {R"({"microphone":{"id":"x"}})", defaults, true},
      {R"({"microphone":"x"})", defaults, true},
      {R"({"sounds":null})", defaults, true},
      {R"({"hotkey":null})", defaults, true},
      {R"({"hotkey":{"code":-1}})", defaults, true},
      {R"({"hotkey":{"code":4294967296}})", defaults, true},
      {R"({"hotkey":{"modifiers":"ctrl"}})", defaults, true},
      {R"({"hotkey":{"double_tap_ms":400.5}})", defaults, true},
      {R"({"note_template_id":"12"})", defaults, true},
      {R"({"note_template_id":9223372036854775808})", defaults, true},
      {R"({"language":"de","language":"en"})", defaults, true},
      {R"({"hotkey":{"id":"F5","modifiers":[],"modifiers":["alt"]}})", defaults, true},
      {R"({"base_url":null})", defaults, true},
      {"{\"language\":\"\xff\"}", defaults, true},
      {"", defaults, true},
      {"[]", defaults, true},
      {R"({"sounds":false} trailing)", defaults, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears what the case before kept; otherwise an invalid text would find settings.json.invalid
    // taken and go to a numbered name.
    fs::remove_all(folder());
    put(c.text);
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(read_file(file()), c.text) << "loading changed the file";
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(save(load()));
    // Compared with the text of the expected settings, not with the input: unknown keys are gone
    // and a legacy code or key has become an id.
    EXPECT_EQ(read_file(file()), to_text(c.expected));
    EXPECT_EQ(load(), c.expected);
    if (c.invalid) {
      EXPECT_EQ(read_file(kept()), c.text);
      EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.invalid"}));
    } else {
      EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
    }
    // The file now reads, so the next save keeps nothing more.
    ASSERT_TRUE(save(c.expected));
    if (c.invalid) {
      EXPECT_EQ(read_file(kept()), c.text);
    }
  }
}

TEST_F(SettingsFile, SavedDefaultsMatchTheGoldenFile) {
  ASSERT_TRUE(save(Settings{}));
  // Compares the whole text, so a changed default, key order or indent calls for a new golden file
  // as well.
  EXPECT_EQ(read_file(file()), read_file(fs::path(VELMORIN_SOURCE_DIR) / "tests/config/data/default_settings.json"));
}

TEST_F(SettingsFile, SaveThenLoadRoundTrips) {
  Settings s;
  s.base_url = "https://example.invalid/";
  s.note_template_id = 9223372036854775807;
  s.language = "en-GB";
  // 2^64 - 1 has more digits than a double holds exactly, so a number passed through a double
  // would come back changed.
  s.hotkey = hk("Backslash", {"ctrl", "alt", "shift", "meta"}, 18446744073709551615u);
  s.account_email = "a \"quoted\" \\ name\n@x";
  s.theme = Theme::Light;
  s.microphone = Microphone{"", "Mikrofon \xc3\xbc"};
  s.start_at_login = true;
  s.dismissed_update = "";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(load(), s);

  // Legacy fields given to a save are written after the three others, and cleared by loading.
  s.hotkey.code = 61;
  s.hotkey.key = HotkeyKey::RightAlt;
  ASSERT_TRUE(save(s));
  auto text = read_file(file());
  // The match runs on to the closing brace, so the two legacy fields must come last in the hotkey,
  // in this order and with this indent.
  EXPECT_NE(text.find("\"double_tap_ms\": 18446744073709551615,\n    \"code\": 61,\n    \"key\": \"right_alt\"\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(load().hotkey, hk("Backslash", {"ctrl", "alt", "shift", "meta"}, 18446744073709551615u));
}

TEST_F(SettingsFile, SaveWithoutAPlaceIsAnError) {
  {
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(path(), std::nullopt);
    EXPECT_EQ(load(), Settings{});
    auto r = save(Settings{});
    ASSERT_FALSE(r);
    // chain() joins the outer step and its cause with a colon; the last case below reads the two
    // apart through message() and root().
    EXPECT_EQ(r.error().chain(), "finding the settings folder: HOME is not set");
  }
  {
    test::ScopedEnv empty_home("HOME", "");
    EXPECT_FALSE(save(Settings{}));
  }
  // A HOME that is a file: the folder cannot be made.
  write_file(home_.path() / "plain", "x");
  test::ScopedEnv file_home("HOME", (home_.path() / "plain").string());
  EXPECT_EQ(path(), std::nullopt);
  auto r = save(Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "finding the settings folder");
  EXPECT_NE(r.error().root().find("could not create"), std::string::npos) << r.error().root();
}

// Each put() overwrites settings.json, so each save must find the next free name: .invalid, then
// .invalid.1, then .invalid.2. The oldest text keeps the plain name. This needs kKeptInvalidFiles
// to be at least 3.
TEST_F(SettingsFile, EveryUnreadableFileIsKeptAndNoneOverwritten) {
  put("{first broken");
  ASSERT_TRUE(save(Settings{}));
  put("{second broken");
  ASSERT_TRUE(save(Settings{}));
  put("{third broken");
  ASSERT_TRUE(save(Settings{}));
  EXPECT_EQ(read_file(kept()), "{first broken");
  EXPECT_EQ(read_file(folder() / "settings.json.invalid.1"), "{second broken");
  EXPECT_EQ(read_file(folder() / "settings.json.invalid.2"), "{third broken");
  EXPECT_EQ(load(), Settings{});
}

TEST_F(SettingsFile, ASaveKeepsTheModeTheFileHad) {
  ASSERT_TRUE(save(Settings{}));
  // No load() may run inside this loop: it narrows the file to 0600, as the next test shows, and
  // 0640 and 0604 would be lost.
  for (auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    fs::permissions(file(), mode);
    ASSERT_TRUE(save(Settings{}));
    EXPECT_EQ(fs::status(file()).permissions(), mode);
  }
}

// The file holds the account's e-mail: made 0600 in folders made 0700, and a file or folder left
// readable to others before is taken back when the settings load at start.
TEST_F(SettingsFile, TheFileAndItsFoldersAreTheUsersOwn) {
  ASSERT_TRUE(save(Settings{}));
  for (auto f : {home_.path() / "Library", home_.path() / "Library" / "Application Support", folder()})
    EXPECT_EQ(fs::status(f).permissions(), fs::perms(0700)) << f;
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));

  auto kept = folder() / "settings.json.invalid";
  { std::ofstream(kept) << "{"; }
  fs::permissions(folder(), fs::perms(0755));
  fs::permissions(file(), fs::perms(0644));
  fs::permissions(kept, fs::perms(0644));
  (void)load();
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0600));
}

// With no free name left the save has to fail and leave the broken text in place, since replacing
// it would lose the only copy.
TEST_F(SettingsFile, AnUnreadableFileThatCannotBeKeptIsNotReplaced) {
  put("{broken");
  occupy_every_kept_name();
  auto r = save(Settings{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("could not keep the unreadable settings file"), std::string::npos)
      << r.error().chain();
  EXPECT_EQ(read_file(file()), "{broken");
}

TEST_F(SettingsFile, WriteFailureLeavesTheOldFileWhole) {
  Settings s;
  s.language = "de";
  ASSERT_TRUE(save(s));
  // A folder in place of the file: the rename over it fails, and no temporary file stays.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  // The folder does not read as settings, so it is first moved aside; make that fail as well.
  occupy_every_kept_name();
  // Taken after the obstacles are in place, so a name that appears later is something the failed
  // save left.
  auto before = entries();
  EXPECT_FALSE(save(s));
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_EQ(entries(), before);
}

// Messages are compared whole, so a reworded error or a new theme name needs an edit here. The
// path starts at settings and adds a key for each level; a missing key is reported at the object
// that lacks it, as in settings.microphone.
TEST(Settings, ReadingErrorsNameTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"theme":"blue"})", "settings.theme: expected a theme (\"dark\", \"light\" or \"system\")"},
      {R"({"hotkey":{"key":"left_shift"}})",
       "settings.hotkey.key: expected a legacy hotkey name (\"fn\", \"right_ctrl\", \"left_ctrl\", "
       "\"right_alt\" or \"right_shift\")"},
      {R"({"microphone":{"id":"x"}})", "settings.microphone: missing key \"name\""},
      {R"({"sounds":null})", "settings.sounds: expected a boolean"},
      {R"({"account_email":["dr@x"]})", "settings.account_email: expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

}  // namespace
}  // namespace velmorin::config
