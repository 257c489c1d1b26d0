#include "os/process.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "os/browser.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program's own files stay its user's, while what it starts (the browser for a link, the
// desktop's settings, the accessibility check) works with the umask the user gave it: a browser
// first started from here must not save every download 0600 in folders of 0700.
TEST(Process, WhatTheProgramStartsHasTheUmaskItWasStartedWith) {
  test::TempDir dir;
  // The desktop's browser, a handler of this test's own for web addresses.
  const auto apps = dir.path() / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir.path() / "config");
  const auto browser = dir.path() / "browser";
  test::write_file(browser, "#!/bin/sh\numask > '" + (dir.path() / "browser-umask").string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  test::write_file(apps / "velmorin-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  test::write_file(dir.path() / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=velmorin-test-browser.desktop\n");
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());

  const mode_t before = ::umask(022);
  tighten_umask(077);
  tighten_umask(077);  // a second call keeps the first's start
  EXPECT_EQ(started_umask(), 022u);

  test::write_file(dir.path() / "own", "x");
  EXPECT_EQ(fs::status(dir.path() / "own").permissions(), fs::perms(0600));

  auto captured = run_captured("/bin/sh", {"-c", "umask"});
  ASSERT_TRUE(captured) << captured.error().chain();
  EXPECT_EQ(captured->out, "0022\n");

  const auto detached = dir.path() / "detached-umask";
  ASSERT_TRUE(start_detached("/bin/sh", {"-c", "umask > '" + detached.string() + "'"}));
  ASSERT_TRUE(open_in_browser("https://example.invalid/page"));
  auto written = [](const fs::path& p) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto text = test::read_file(p);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(20ms);
    }
    return std::string();
  };
  EXPECT_EQ(written(detached), "0022\n");
  EXPECT_EQ(written(dir.path() / "browser-umask"), "0022\n");

  // A program that cannot start is an error, not a child that silently ended.
  EXPECT_FALSE(run_captured(dir.path() / "missing", {}));
  EXPECT_FALSE(start_detached(dir.path() / "missing", {}));
  ::umask(before);
}

}  // namespace
}  // namespace velmorin::os
