/*
 * Tests the permission checks with small shell scripts standing in for the real programs, so no X
 * server, audio server or desktop is needed. Pure functions are tried first: finding the check
 * flag among the arguments and reading the word a child prints. The fresh check is then run
 * against scripts that answer, fail or do not exist, with a callback giving this process's own
 * answer. The settings test puts fake programs in a folder, makes that folder the whole PATH and
 * reads back the line the started one appends to a shared file.
 */
#include "platform/x11/permissions.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The scripts are started directly, so each needs both the interpreter line and the execute bit.
// Writing the same name again replaces the script, which the loop over the child's answers relies
// on.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir.path() / name;
  test::write_file(p, "#!/bin/sh\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p;
}

TEST(CheckFlag, MatchesAnyArgumentExactly) {
  struct Case {
    std::vector<std::string> args;
    bool check;
  } cases[] = {
      {{"velmorin-desktop", "--check-accessibility"}, true},
      {{"velmorin-desktop", "--background", "--check-accessibility", "--dictate"}, true},
      {{"velmorin-desktop", "--check-accessibility", "--check-accessibility"}, true},
      {{"--check-accessibility"}, true},  // the program's own path counts too
      {{"velmorin-desktop", "--check-accessibility=yes"}, false},
      {{"velmorin-desktop", "--Check-Accessibility"}, false},
      {{"velmorin-desktop"}, false},
  };
  for (auto& c : cases) {
    // The pointers lead into the strings of the case, which must outlive the vector. No null
    // pointer closes it as in main's argv, so the function has to go by the length.
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(wants_accessibility_check(argv), c.check) << c.args.back();
  }
}

// Blanks around the word are ignored, but case counts, and whatever is not exactly the word reads
// as Denied, empty output and a stray byte included.
TEST(CheckFlag, OutputOfTheChild) {
  EXPECT_EQ(read_check_output("granted\n"), Permission::Granted);
  EXPECT_EQ(read_check_output("  granted\n"), Permission::Granted);
  EXPECT_EQ(read_check_output("GRANTED\n"), Permission::Denied);
  EXPECT_EQ(read_check_output("denied\n"), Permission::Denied);
  EXPECT_EQ(read_check_output(""), Permission::Denied);
  EXPECT_EQ(read_check_output("granted\xff"), Permission::Denied);
}

TEST(FreshCheck, AsksTheChildOnlyWhenNotTrustedHere) {
  TempDir dir;
  auto marker = dir.path() / "ran";
  // Each row has trusted_here false, so a Granted here can come only from the child; the trusted
  // side is tested after the loop.
  struct Case {
    std::string body;
    bool trusted_here;
    Permission want;
  } cases[] = {
      {"echo '  granted'", false, Permission::Granted},
      {"echo denied", false, Permission::Denied},
      {"echo Granted", false, Permission::Denied},
      // A child that fails: the answer of this process.
      {"echo granted; exit 3", false, Permission::Denied},
      {"kill -9 $$", false, Permission::Denied},
  };
  for (auto& c : cases) {
    // The guard ends the script with status 9 unless the flag is its one argument. A failed child
    // falls back to this process's answer, which is false, so a wrong command line would turn the
    // first case into Denied.
    auto exe = script(dir, "check", "[ \"$1\" = --check-accessibility ] && [ $# = 1 ] || exit 9\n" + c.body);
    EXPECT_EQ(accessibility_permission_fresh(exe, [&] { return c.trusted_here; }), c.want) << c.body;
  }

  // This child would say denied and leave the marker. Granted with no marker shows that a trusted
  // process answers by itself and starts nothing.
  auto exe = script(dir, "check", "touch '" + marker.string() + "'; echo denied");
  EXPECT_EQ(accessibility_permission_fresh(exe, [] { return true; }), Permission::Granted);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // No executable, or one that cannot be started: this process's answer, asked again.
  int asked = 0;
  // False on the first call and true from the second, so Granted below proves that the process is
  // asked once before the child and once after it could not be started.
  auto second_time_lucky = [&] { return ++asked >= 2; };
  EXPECT_EQ(accessibility_permission_fresh(std::nullopt, second_time_lucky), Permission::Granted);
  // The count stands at 2 by now; without the reset the next first call would already answer true
  // and the missing program would never be tried.
  asked = 0;
  EXPECT_EQ(accessibility_permission_fresh(dir.path() / "missing", second_time_lucky),
            Permission::Granted);
  EXPECT_EQ(accessibility_permission_fresh(dir.path() / "missing", [] { return false; }),
            Permission::Denied);
}

TEST(Permission, WrittenAsItsJsonString) {
  EXPECT_EQ(json::compact(json::Value(Permission::Granted)), "\"granted\"");
  // The keys come out in the order given here, not sorted.
  EXPECT_EQ(json::compact(json::Ordered{{"microphone", Permission::NotDetermined},
                                        {"accessibility", Permission::NotRequired},
                                        {"x", Permission::Denied}}),
            R"({"microphone":"not_determined","accessibility":"not_required","x":"denied"})");
}

// The sound settings this desktop has, GNOME's, KDE's or pavucontrol, the first installed of
// them; none installed is said, not passed over.
TEST(PrivacySettings, OpensTheSoundSettingsThisDesktopHas) {
  TempDir dir;
  auto seen = dir.path() / "seen";
  // The opened program writes in its own time, so the file is polled for up to about five seconds
  // (500 waits of 10 ms). When time runs out the text so far is returned, and the caller's
  // comparison shows what is missing.
  auto wait_lines = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      auto text = test::read_file(seen);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return text;
      std::this_thread::sleep_for(10ms);
    }
    return test::read_file(seen);
  };
  struct Installed {
    std::vector<const char*> programs;
    const char* microphone;  // what the first installed one was asked to open
  };
  const Installed cases[] = {
      {{"gnome-control-center", "systemsettings", "pavucontrol"}, "gnome-control-center sound"},
      {{"systemsettings", "pavucontrol"}, "systemsettings kcm_pulseaudio"},
      {{"pavucontrol"}, "pavucontrol --tab=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microphone);
    // Programs and output of the previous case have to go first: a leftover gnome-control-center
    // would win over the ones the next case installs.
    std::filesystem::remove_all(dir.path() / "bin");
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::remove(seen);
    // Each fake writes its own name before its arguments, so one line shows both which program was
    // chosen and what it was asked to open. PATH will hold only this folder, so the scripts can
    // use nothing but shell built-ins such as echo.
    for (const char* name : c.programs)
      script(dir, std::string("bin/") + name,
             std::string("echo \"") + name + " $@\" >> '" + seen.string() + "'");
    test::ScopedEnv path("PATH", (dir.path() / "bin").string());
    EXPECT_TRUE(open_privacy_settings("microphone"));
    EXPECT_EQ(wait_lines(1), std::string(c.microphone) + "\n");
  }
  {
    test::ScopedEnv path("PATH", (dir.path() / "bin").string());
    script(dir, "bin/gnome-control-center", "echo \"$@\" >> '" + seen.string() + "'");
    std::filesystem::remove(seen);
    // The name is matched by case: "Microphone" is not the microphone page and opens the
    // accessibility settings, just as the next call does.
    EXPECT_TRUE(open_privacy_settings("Microphone"));
    EXPECT_TRUE(open_privacy_settings("accessibility"));
    EXPECT_EQ(wait_lines(2), "universal-access\nuniversal-access\n");
  }
  // This folder is never created, so no program can be found, and each page must answer with its
  // own message.
  test::ScopedEnv path("PATH", (dir.path() / "empty").string());
  auto none = open_privacy_settings("microphone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoSoundSettings);
  none = open_privacy_settings("accessibility");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoAccessibilitySettings);
}

}  // namespace
}  // namespace velmorin::platform::x11
