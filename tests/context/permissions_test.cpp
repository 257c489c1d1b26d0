/*
 * Tests who may call which command. The built-in grants are resolved against the shell's manifests
 * into a table from command to entries, and admit() decides for a caller given by web view label,
 * window label and whether it is local. The tests check the table's content, then its answers for
 * a grid of callers and commands, and finally the two inputs that can be refused early: label
 * patterns and permission references.
 */
#include "context/permissions.hpp"

#include <gtest/gtest.h>

namespace velmorin::context {
namespace {

PermissionTable table() {
  auto t = PermissionTable::resolve(built_in().grants, shell_manifests());
  EXPECT_TRUE(t) << t.error().chain();
  return t.take();
}

TEST(PermissionTable, ResolvesTheGrantsToNinetyFourKeys) {
  PermissionTable t = table();
  const auto& commands = t.commands();
  ASSERT_EQ(commands.size(), 94u);
  std::map<std::string, int> groups;
  for (const auto& [key, entries] : commands) {
    // The part before the colon is the group. The counts expected below add up to 94, so a command
    // added to a grant changes both numbers.
    ++groups[key.substr(0, key.find(':'))];
    // Still counted in its group, but it has two entries and is checked on its own below.
    if (key == "window:start_dragging") continue;
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_TRUE(entries[0].local);
    ASSERT_EQ(entries[0].windows.size(), 2u);
    EXPECT_EQ(entries[0].windows[0].pattern(), "main");
    EXPECT_EQ(entries[0].windows[1].pattern(), "overlay");
    EXPECT_TRUE(entries[0].webviews.empty());
  }
  EXPECT_EQ(groups, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5},
                                                 {"menu", 22}, {"path", 8}, {"resources", 1},
                                                 {"tray", 12}, {"webview", 4}, {"window", 29},
                                                 {"os", 1}}));
  const auto& drag = commands.at("window:start_dragging");
  ASSERT_EQ(drag.size(), 2u);
  EXPECT_EQ(drag[0].windows.size(), 2u);
  // This entry names no window and matches by web view label instead, which is how webapp-strip
  // may drag although it sits in the window webapp.
  EXPECT_TRUE(drag[1].windows.empty());
  ASSERT_EQ(drag[1].webviews.size(), 1u);
  EXPECT_EQ(drag[1].webviews[0].pattern(), "webapp-strip");

  // The main window and the bar have exactly the same rights.
  for (const auto& [key, entries] : commands) {
    EXPECT_TRUE(t.admit(key, {"main", "main", true})) << key;
    EXPECT_TRUE(t.admit(key, {"overlay", "overlay", true})) << key;
  }
}

TEST(PermissionTable, AdmitsAndRefusesByCallerAndCommand) {
  PermissionTable t = table();
  const Caller callers[] = {
      {"main", "main", true},
      {"overlay", "overlay", true},
      {"webapp-strip", "webapp", true},
      {"webapp-site", "webapp", false},
      {"main2", "main2", true},
      {"overlay-panel", "overlay-panel", true},
      {"main", "main", false},  // a remote address in the main window
  };
  struct Row {
    const char* command;
    const char* admitted;  // one mark per caller above: y admitted, . refused
  };
  // The last two commands have no group prefix and no entry in the table, yet every local caller
  // is admitted and both remote ones are refused. A prefixed name without an entry, such as
  // bogus:command, is refused for all callers.
  const Row rows[] = {
      {"event:listen", "yy....."},
      {"event:unlisten", "yy....."},
      {"window:start_dragging", "yyy...."},
      {"window:toggle_maximize", "yy....."},
      {"os:platform", "yy....."},
      {"menu:new", "yy....."},
      {"webview:toggle_devtools", "yy....."},
      {"os:arch", "......."},
      {"updater:check", "......."},
      {"autostart:enable", "......."},
      {"window:close", "......."},
      {"window:set_size", "......."},
      {"bogus:command", "......."},
      {"account", "yyy.yy."},
      {"sign_in", "yyy.yy."},
  };
  for (const auto& row : rows) {
    for (size_t i = 0; i < std::size(callers); ++i) {
      const Caller& c = callers[i];
      auto r = t.admit(row.command, c);
      EXPECT_EQ(r.ok(), row.admitted[i] == 'y')
          << row.command << " from web view " << c.webview << " in window " << c.window
          << (c.local ? " (local)" : " (remote)");
      if (!r) {
        EXPECT_NE(r.error().message().find(row.command), std::string::npos);
      }
    }
  }
  EXPECT_EQ(t.admit("account", {"webapp-site", "webapp", false}).error().message(),
            "account not allowed on window \"webapp\", web view \"webapp-site\"");
}

// A pattern has to cover the whole label, so main matches neither main2 nor xmain. A backslash
// makes the next character literal: a\* matches "a*" but not "ab".
TEST(Glob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},   {"main", "xmain", false},
      {"main*", "main2", true},     {"*-strip", "webapp-strip", true},
      {"web?pp", "webapp", true},   {"web?pp", "weapp", false}, {"[mo]*", "overlay", true},
      {"[!mo]*", "overlay", false}, {"w[a-f]b*", "webapp", true}, {"a\\*", "a*", true},
      {"a\\*", "ab", false},        {"*", "", true},            {"", "", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::parse(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // An unclosed bracket and a backslash with nothing after it are refused by parse() and never
  // reach matching.
  for (const char* bad : {"main[", "[!", "trailing\\"}) EXPECT_FALSE(Glob::parse(bad)) << bad;
}

TEST(PermissionTable, RefusesGrantsThatDoNotResolve) {
  for (const char* ref : {"window:allow-nothing", "nomanifest:default", "window", "window:deny-close"}) {
    // The rest of the grant is well formed, so the reference alone makes resolve() fail.
    GrantSpec g{"bad", true, {"main"}, {}, {ref}};
    auto r = PermissionTable::resolve({g}, shell_manifests());
    EXPECT_FALSE(r) << ref;
  }
}

}  // namespace
}  // namespace velmorin::context
