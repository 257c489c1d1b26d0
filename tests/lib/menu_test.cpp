/*
 * Checks the command-line flags and both menus as plain data. Argument lists go through has_flag
 * directly and once through keep_args, whose stored result background() and dictate() read; the
 * menus are compared whole, so a changed text, id or position fails.
 */
#include "lib/flags.hpp"
#include "lib/menu.hpp"

#include <gtest/gtest.h>

#include "dictation/app.hpp"

namespace velmorin::lib {
namespace {

TEST(Flags, OnlyExactArgumentsCountTheProgramPathIncluded) {
  struct Row {
    std::vector<std::string> args;
    bool background, dictate;
  };
  // An argument must equal the flag in full: another case, a value after "=", a single dash or a
  // trailing space makes it a different argument. Position does not matter, and both flags can be
  // set together.
  const Row rows[] = {
      {{"/usr/bin/velmorin-desktop"}, false, false},
      {{"/usr/bin/velmorin-desktop", "--background"}, true, false},
      {{"/usr/bin/velmorin-desktop", "x", "--dictate", "--background"}, true, true},
      {{"--background"}, true, false},  // the first argument counts too
      {{"v", "--Background", "--background=1", "-background", "--background "}, false, false},
      {{"v", "--DICTATE", "--dictate=yes", "dictate"}, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_flag(row.args, kBackgroundFlag), row.background);
    EXPECT_EQ(has_flag(row.args, dictation::kDictateFlag), row.dictate);
  }
  std::vector<std::string> kept = {"prog", "--dictate"};
  std::vector<char*> argv;
  // The pointers lead into the strings of kept, which must therefore stay unchanged and alive
  // while keep_args reads them.
  for (auto& a : kept) argv.push_back(a.data());
  keep_args(static_cast<int>(argv.size()), argv.data());
  EXPECT_FALSE(background());
  EXPECT_TRUE(dictate());
}

TEST(Menu, TrayMenuItemsTextsAndOrder) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : tray_menu()) {
    got.emplace_back(item.id, item.text);
    // Tray entries carry no shortcut; those belong to the window's menu.
    EXPECT_FALSE(item.accelerator);
  }
  // A pair of empty strings is a separator, and its place counts in the comparison. The bytes E2
  // 80 A6 are an ellipsis in UTF-8.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"dictate", "Start dictation"},
      {"open", "Open Velmorin"},
      {"", ""},
      {"settings", "Settings\xE2\x80\xA6"},
      {"history", "Dictation history"},
      {"permissions", "Permissions\xE2\x80\xA6"},
      {"", ""},
      {"update", "Check for updates\xE2\x80\xA6"},
      {"", ""},
      {"quit", "Quit Velmorin"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(kTrayTooltip, "Velmorin \xE2\x80\x94 hold to dictate, double-tap to keep recording");
}

TEST(Menu, WindowShortcutsShareTheTrayIds) {
  // "dictate" is the one named entry without a shortcut; the entry with an empty id has none
  // either.
  const std::vector<MenuItem> want = {
      {"", "", std::nullopt},
      {"settings", "Settings\xE2\x80\xA6", "CmdOrCtrl+,"},
      {"dictate", "Start dictation", std::nullopt},
      {"history", "Dictation history", "CmdOrCtrl+Y"},
      {"open", "Open Velmorin", "CmdOrCtrl+O"},
  };
  EXPECT_EQ(app_menu_items(), want);
}

}  // namespace
}  // namespace velmorin::lib
