// The real program under the test command's peers, each case from a fresh home: what it shows
// when started bare or at login, the tray item a StatusNotifier watcher sees, a second launch,
// and the ways it ends.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/program_home.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = kProgramStart;
const std::string& kIdentifier = kProgramIdentifier;

using Program_ = ProgramHome;

TEST_F(Program_, BareStartShowsTheMainWindowAndWritesTheAutostartEntry) {
  auto p = launch();
  ASSERT_TRUE(said(p, "Velmorin 0.1.17 starting"));
  EXPECT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }, kStart));
  EXPECT_EQ(x_windows_titled("Velmorin").size(), 1u);
  // The dictation bar is built at start-up and stays hidden.
  EXPECT_EQ(x_windows_titled("Velmorin Dictation").size(), 1u);
  EXPECT_FALSE(x_window_viewable("Velmorin Dictation"));
  // Start at login is on for a new installation.
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart_file()); }));
  auto entry = read_file(autostart_file());
  auto exe = fs::read_symlink("/proc/self/exe").parent_path() / "velmorin-desktop";
  EXPECT_NE(entry.find("\nExec=" + exe.string() + " --background\n"), std::string::npos) << entry;
  ASSERT_TRUE(eventually([&] { return settings_intact(); }));
  EXPECT_EQ(json::Value::parse(read_file(settings_file())).value("start_at_login", false), true);

  // A second launch hands over and ends; the first brings its hidden window back.
  ASSERT_EQ(x_close_windows("Velmorin"), 1);
  ASSERT_TRUE(eventually([] { return !x_window_viewable("Velmorin"); }));
  auto second = launch();
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }));
  EXPECT_EQ(x_windows_titled("Velmorin").size(), 1u);

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(settings_intact());
  EXPECT_NE(read_file(log_file()).find("Velmorin 0.1.17 starting"), std::string::npos);
}

TEST_F(Program_, AtLoginOnlyTheTrayItemShowsAndItsQuitEndsTheProgram) {
  auto watcher = Program::start("velmorin-sni-watcher", {});
  ASSERT_TRUE(watcher) << watcher.error().chain();
  ASSERT_TRUE(watcher->read_until("watching", 10s));

  auto p = launch({"--background"});
  ASSERT_TRUE(said(p, "Velmorin 0.1.17 starting (at login)"));
  ASSERT_TRUE(watcher->read_until("registered", kStart));
  auto title = watcher->read_until("title", 10s);
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "title Velmorin \xE2\x80\x94 hold to dictate, double-tap to keep recording");
  auto icon = watcher->read_until("icon", 10s);
  ASSERT_TRUE(icon);
  EXPECT_EQ(fs::path(icon->substr(5)).parent_path(), dir("cache") / kIdentifier);
  EXPECT_TRUE(fs::is_regular_file(icon->substr(5)));

  std::vector<std::string> menu;
  for (;;) {
    auto line = watcher->read_line(20s);
    ASSERT_TRUE(line);
    if (*line == "menu-end") break;
    if (line->rfind("separator", 0) == 0) menu.push_back("-");
    if (line->rfind("entry ", 0) == 0) menu.push_back(line->substr(line->find(' ', 6) + 1));
  }
  EXPECT_EQ(menu, (std::vector<std::string>{
                      "Start dictation", "Open Velmorin", "-", "Settings\xE2\x80\xA6",
                      "Dictation history", "Permissions\xE2\x80\xA6", "-",
                      "Check for updates\xE2\x80\xA6", "-", "Quit Velmorin"}));
  EXPECT_FALSE(x_window_viewable("Velmorin"));

  ASSERT_TRUE(watcher->write_line("click Quit Velmorin"));
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(settings_intact());
  EXPECT_NE(read_file(log_file()).find("started at login: staying in the tray"), std::string::npos);
}

// An XEmbed system tray shows the icon (the tray library falls back to it without a
// StatusNotifier watcher): the program does not say that no tray host runs. Without either it
// does.
TEST_F(Program_, AnXEmbedTrayCountsAsATrayHost) {
  auto tray = Program::start("velmorin-xembed-tray", {});
  ASSERT_TRUE(tray) << tray.error().chain();
  ASSERT_TRUE(tray->read_until("watching", 10s));
  {
    auto p = launch({"--background"});
    ASSERT_TRUE(said(p, "started at login: staying in the tray"));
    ASSERT_TRUE(tray->read_until("docked", kStart));
    std::this_thread::sleep_for(1s);  // the watcher's absence is learnt by then
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  }
  EXPECT_EQ(read_file(log_file()).find("no tray host is running"), std::string::npos);
  ::kill(tray->pid(), SIGTERM);
  (void)tray->wait_exit(10s);

  auto p = launch({"--background"});
  EXPECT_TRUE(said(p, "no tray host is running: the tray icon shows once one starts"));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
}

TEST_F(Program_, AnInterruptEndsItWithStatusZeroAndAFullLogStartsAnew) {
  fs::create_directories(log_file().parent_path());
  const std::string old(39'990, 'x');
  write_file(log_file(), old);
  auto p = launch({"--background"});
  ASSERT_TRUE(said(p, "Velmorin 0.1.17 starting (at login)"));
  ASSERT_TRUE(said(p, "started at login: staying in the tray"));
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  auto log = read_file(log_file());
  EXPECT_EQ(log.find('x'), std::string::npos);
  EXPECT_EQ(log.rfind("[", 0), 0u);
  EXPECT_NE(log.find("started at login: staying in the tray"), std::string::npos);
  EXPECT_LE(log.size(), 40'000u);
}

TEST_F(Program_, AnExitSignalInTheFirstMomentsOfTheStartEndsItWithStatusZero) {
  // A logout during the start: here as soon as the program holds its instance lock, before its
  // log, windows, tray or loop exist.
  const auto lock = dir("run") / (kIdentifier + ".lock");
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    fs::remove(lock);
    auto p = launch({"--background"});
    ASSERT_TRUE(eventually([&] { return fs::exists(lock); }));
    ::kill(p.pid(), signo);
    EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  }
}

// The settings (the account's e-mail), the log and the pages' stored data are the user's alone:
// what an older run left open to others is taken back at start, and what this run makes is
// made private.
TEST_F(Program_, WhatItKeepsIsTheUsersOwn) {
  const auto data = dir("data") / kIdentifier;
  for (const auto& f : {settings_file(), log_file(), data / "site" / "cookies.sqlite"}) {
    fs::create_directories(f.parent_path());
    write_file(f, "{}");
    fs::permissions(f, fs::perms(0644));
    fs::permissions(f.parent_path(), fs::perms(0755));
  }
  fs::permissions(data, fs::perms(0755));
  auto p = launch();
  ASSERT_TRUE(said(p, "Velmorin 0.1.17 starting"));
  EXPECT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }, kStart));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));

  std::vector<std::string> open_to_others;
  auto check = [&](const fs::path& f) {
    if ((fs::symlink_status(f).permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
        fs::perms::none)
      open_to_others.push_back(f.string());
  };
  for (const auto& top : {settings_file().parent_path(), log_file().parent_path(), data}) {
    check(top);
    for (const auto& e : fs::recursive_directory_iterator(top)) check(e.path());
  }
  EXPECT_TRUE(open_to_others.empty()) << testing::PrintToString(open_to_others);
  EXPECT_TRUE(fs::exists(data / "site" / "cookies.sqlite"));
}

TEST_F(Program_, ASignedInUsersHeldHotkeyShowsTheBar) {
  // Signed in and onboarded, with F5 as the hotkey; the service is out of reach.
  ASSERT_TRUE(store_sign_in(R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,)"
                            R"("email":"clinician@example.com"})"));
  struct Forget {
    ~Forget() { forget_sign_in(); }
  } forget;
  fs::create_directories(settings_file().parent_path());
  write_file(settings_file(), R"({"account_email": "clinician@example.com",
    "onboarding_complete": true, "start_at_login": false, "base_url": "http://127.0.0.1:9",
    "hotkey": {"id": "F5", "modifiers": [], "double_tap_ms": 400}})");
  auto p = launch();
  ASSERT_TRUE(said(p, "Velmorin 0.1.17 starting"));
  // The web app cannot be opened in this build, so the main window shows the settings.
  ASSERT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }, kStart));
  ASSERT_EQ(x_windows_titled("Velmorin Dictation").size(), 1u);
  EXPECT_FALSE(x_window_viewable("Velmorin Dictation"));

  auto kb = XKeyboard::open();
  ASSERT_TRUE(kb) << kb.error().chain();
  (*kb)->key(xkey::kF5, true);
  bool shown = eventually([] { return x_window_viewable("Velmorin Dictation"); }, 10s);
  (*kb)->key(xkey::kF5, false);
  if (!shown) {
    while (auto line = p.read_line(2s)) ADD_FAILURE() << *line;
  }
  EXPECT_TRUE(shown);

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(settings_intact());
}

}  // namespace
}  // namespace velmorin::test
