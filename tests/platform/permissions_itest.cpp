// The check mode of the program itself, and the permissions against the test's X and audio
// servers.

#include <gtest/gtest.h>

#include "os/audio_pulse.hpp"
#include "os/process.hpp"
#include "platform/x11/permissions.hpp"
#include "support/fake_audio_host.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::platform::x11 {
namespace {

using test::ScopedEnv;
using test::TempDir;

const std::filesystem::path kProgram = VELMORIN_DESKTOP_EXE;

// The walk goes into subfolders, so a file left deep under the home counts as much as a new entry
// at the top.
std::vector<std::filesystem::path> everything_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// HOME and both XDG folders lie in an empty temporary folder, so the last expectation shows that a
// check run writes neither settings nor state there.
TEST(CheckMode, PrintsTheWordAndStartsNothing) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("XDG_STATE_HOME", (home.path() / "state").string());
  ScopedEnv c("XDG_CONFIG_HOME", (home.path() / "config").string());
  struct Case {
    std::vector<std::string> args;
    bool display;
    std::string out;
  } cases[] = {
      {{"--check-accessibility"}, true, "granted\n"},
      {{"--background", "--check-accessibility", "--dictate"}, true, "granted\n"},
      {{"--check-accessibility"}, false, "denied\n"},
  };
  for (auto& k : cases) {
    // The override lives for one pass of the loop, so DISPLAY is missing only for the case that
    // asks for it.
    std::optional<ScopedEnv> no_display;
    if (!k.display) no_display.emplace("DISPLAY", std::nullopt);
    auto r = os::run_captured(kProgram, k.args);
    ASSERT_TRUE(r) << r.error().chain();
    // A denied check is still a successful run: the answer is the printed word, not the exit
    // status.
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->out, k.out);
  }
  EXPECT_TRUE(everything_in(home.path()).empty());
}

TEST(Permissions, FreshCheckAsksTheProgram) {
  // The callback says this process has no permission, so Granted can come only from the program
  // that is run.
  EXPECT_EQ(accessibility_permission_fresh(kProgram, [] { return false; }), Permission::Granted);
  ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(accessibility_permission_fresh(kProgram, [] { return false; }), Permission::Denied);
}

TEST(Permissions, MicrophoneWhileTheAudioServerAnswers) {
  EXPECT_EQ(microphone_permission(), Permission::Granted);
  TempDir dir;
  // The new host points at a socket path in an empty folder, where nothing listens, so the
  // expectation that needs a server has to come before this line.
  test::InstalledHost away(os::audio::make_pulse_host({"unix:" + (dir.path() / "none").string()}));
  EXPECT_EQ(microphone_permission(), Permission::Denied);
}

}  // namespace
}  // namespace velmorin::platform::x11
