/*
 * Checks that a login item is written as an autostart desktop entry, read back and removed again.
 * The fixture points XDG_CONFIG_HOME at a temporary folder and builds the items on an entry inside
 * it. Some tests register a program and read the file; others write the file by hand and ask
 * enabled(). That call can answer yes, no or an error, so value_or is given the wrong answer as
 * its fallback and an error fails the check as well.
 */
#include "os/login_items.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "os/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::os {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Gives the raw value with its escapes still in it, or "" without an Exec line. The 6 skips the
// line break and "Exec="; when no line break follows, `end` is npos and substr stops at the end of
// the text.
std::string exec_line(const std::string& text) {
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

class LoginEntry : public ::testing::Test {
 protected:
  fs::path entry() const { return config_.path() / "autostart" / "com.velmorin.desktop.desktop"; }
  XdgLoginItems items(const fs::path& exe) { return XdgLoginItems(entry(), exe, "Velmorin"); }

  // env_ is initialised from config_.path(), so config_ has to be declared first.
  test::TempDir config_;
  test::ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(LoginEntry, ExecQuotesTheProgramPathAsTheDesktopReadsIt) {
  struct Row {
    std::string exe;
    std::string exec;
  };
  // Two layers of escaping add up: a backslash is doubled by the quoting and again by the entry's
  // string format, giving four in the file, while a quote or a dollar sign gets two before it. A
  // percent sign is doubled and needs no quotes.
  const Row rows[] = {
      {"/usr/bin/velmorin-desktop", "/usr/bin/velmorin-desktop --background"},
      {"/opt/My Apps/velmorin", "\"/opt/My Apps/velmorin\" --background"},
      {"/opt/say \"hi\"/velmorin", "\"/opt/say \\\\\"hi\\\\\"/velmorin\" --background"},
      {"/opt/a\\b/velmorin", "\"/opt/a\\\\\\\\b/velmorin\" --background"},
      {"/opt/$HOME/velmorin", "\"/opt/\\\\$HOME/velmorin\" --background"},
      {"/opt/100%/velmorin", "/opt/100%%/velmorin --background"},
      {"/opt/it's/velmorin", "\"/opt/it's/velmorin\" --background"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe);
    auto it = items(row.exe);
    ASSERT_TRUE(it.register_item());
    auto text = read_file(entry());
    EXPECT_EQ(exec_line(text), row.exec);
    EXPECT_EQ(desktop_entry::parse_exec(exec_line(text)),
              (std::vector<std::string>{row.exe, "--background"}));
    EXPECT_EQ(it.enabled().value_or(false), true);
    // The entry is there but starts another program, so it does not count for this one.
    EXPECT_EQ(items("/usr/bin/other").enabled().value_or(true), false);
  }
  // Nothing is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(LoginEntry, DisabledFormsCountAsNotRegistered) {
  const fs::path exe = "/opt/velmorin/velmorin-desktop";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Velmorin\n";
  const std::string exec = "Exec=/opt/velmorin/velmorin-desktop --background\n";
  struct Row {
    const char* what;
    std::string text;
    bool enabled;
  };
  // The last two rows count as enabled: Hidden under another group is ignored, and the program is
  // compared after unquoting, whatever arguments follow.
  const Row rows[] = {
      {"plain", head + exec, true},
      {"enabled key true", head + exec + "X-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"hidden", head + exec + "Hidden=true\n", false},
      {"turned off", head + exec + "X-GNOME-Autostart-enabled=false\n", false},
      {"another program", head + "Exec=/usr/bin/other --background\n", false},
      {"no Exec", head, false},
      {"broken quoting", head + "Exec=\"/opt/velmorin/velmorin-desktop\n", false},
      {"keys of another group", head + exec + "[Desktop Action x]\nHidden=true\n", true},
      {"quoted path", head + "Exec=\"/opt/velmorin/velmorin-desktop\" --background %U\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directories(entry().parent_path());
    write_file(entry(), row.text);
    // Broken quoting is a plain no as well, not an error.
    auto r = items(exe).enabled();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, row.enabled);
  }

  fs::remove(entry());
  EXPECT_EQ(items(exe).enabled().value_or(true), false);  // missing
  fs::create_directories(entry());                       // unreadable as a file
  EXPECT_FALSE(items(exe).enabled());
}

TEST_F(LoginEntry, RemovingTakesTheEntryAwayAndAMissingOneIsNoError) {
  auto it = items("/usr/bin/velmorin-desktop");
  ASSERT_TRUE(it.register_item());
  ASSERT_TRUE(it.remove_item());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(it.remove_item());
}

TEST_F(LoginEntry, TheEntryLivesUnderTheConfigFolderOrTheHomeOne) {
  EXPECT_EQ(autostart_dir(), config_.path() / "autostart");
  // A relative XDG_CONFIG_HOME is passed over and the folder under HOME is used.
  test::ScopedEnv relative("XDG_CONFIG_HOME", std::string("relative/config"));
  test::ScopedEnv home("HOME", std::string("/home/someone"));
  EXPECT_EQ(autostart_dir(), fs::path("/home/someone/.config/autostart"));
  auto made = login_items("com.velmorin.desktop", "Velmorin");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(static_cast<XdgLoginItems&>(*made).entry(),
            fs::path("/home/someone/.config/autostart/com.velmorin.desktop.desktop"));
}

}  // namespace
}  // namespace velmorin::os
