/*
 * Builds the tray item through a factory that keeps the spec instead of showing anything, so the
 * tests can read its title, menu and icon path and call its click handler themselves. Icon files
 * go under a temporary cache directory, and what the build and the clicks cause is read from the
 * journal shared by the shell, the desktop and the parts.
 */
#include "lib/tray.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "lib/menu.hpp"
#include "lib/tray_icon.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::lib {
namespace {

struct FakeTray final : os::Tray {
  void set_text(std::string_view, std::string) override {}
};

class Tray : public ::testing::Test {
 protected:
  Tray() {
    context_.config.identifier = "com.velmorin.test";
    // Two pixels by one at four bytes each, which is the eight bytes of pixels_.
    context_.default_icon = {2, 1, pixels_};
    desktop_ = std::make_shared<test::FakeDesktop>(shell_.journal);
    parts_ = std::make_shared<test::FakeParts>(shell_.journal);
    a_ = std::make_shared<Application>(
        Application{shell_.app(std::make_shared<dictation::AppState>()), desktop_, parts_});
  }
  TrayFactory recording() {
    // Each build overwrites spec_, so a test that needs the earlier icon path has to copy it
    // first.
    return [this](os::TraySpec spec) -> Result<std::shared_ptr<os::Tray>> {
      spec_ = std::move(spec);
      return std::shared_ptr<os::Tray>(std::make_shared<FakeTray>());
    };
  }

  // Declared before env_, which takes its path. Destruction runs the other way, so the variable is
  // restored before the directory goes.
  test::TempDir cache_;
  test::ScopedEnv env_{"XDG_CACHE_HOME", cache_.path().string()};
  const std::uint8_t pixels_[8] = {255, 0, 0, 255, 0, 255, 0, 255};
  context::AppContext context_;
  test::FakePorts shell_;
  std::shared_ptr<test::FakeDesktop> desktop_;
  std::shared_ptr<test::FakeParts> parts_;
  ApplicationHandle a_;
  os::TraySpec spec_;
};

TEST_F(Tray, ItemCarriesTheMenuTitleAndGlyphAndEachClickDispatchesOnce) {
  ASSERT_TRUE(build_tray(a_, context_, tray_icon_png(), recording()));
  EXPECT_EQ(spec_.id, "velmorin");
  EXPECT_EQ(spec_.title, kTrayTooltip);
  ASSERT_EQ(spec_.menu.size(), tray_menu().size());
  for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
    EXPECT_EQ(spec_.menu[i].id, tray_menu()[i].id);
  }
  ASSERT_TRUE(spec_.icon);
  EXPECT_EQ(spec_.icon->parent_path(), cache_.path() / "com.velmorin.test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*spec_.icon));
  // This is the whole journal after a build: no window is built or shown until an item is clicked.
  EXPECT_EQ(shell_.journal->list(), (std::vector<std::string>{"adopt tray update"}));

  spec_.on_click("settings");
  auto lines = shell_.journal->list();
  // Counted rather than just found, because a click dispatched twice would still contain the line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "emit app://navigate \"settings\""), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "build main"), 1);

  // Written once: a second start finds the same file.
  auto first = *spec_.icon;
  ASSERT_TRUE(build_tray(a_, context_, tray_icon_png(), recording()));
  EXPECT_EQ(*spec_.icon, first);
}

TEST_F(Tray, AGlyphThatCannotBeDecodedFallsBackToTheWindowIcon) {
  log::Capture logs;
  const std::uint8_t junk[] = {1, 2, 3, 4};
  ASSERT_TRUE(build_tray(a_, context_, junk, recording()));
  ASSERT_TRUE(spec_.icon);
  EXPECT_NE(spec_.icon->filename().string().find("window"), std::string::npos);
  auto records = logs.records();
  // Just one record: the fallback to the window icon succeeds without logging anything further.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // Only the beginning is compared, since the reason after the colon comes from the failed
  // decoding.
  EXPECT_EQ(records[0].message.rfind("could not load the tray icon, falling back: ", 0), 0u);

  // Without a window icon either, the item has no image but is still built.
  context_.default_icon = {};
  ASSERT_TRUE(build_tray(a_, context_, junk, recording()));
  // A missing image is tolerated, unlike a factory error: the build succeeds and the icon is left
  // empty.
  EXPECT_FALSE(spec_.icon);
}

TEST_F(Tray, AnItemThatCannotBeBuiltIsAnError) {
  auto r = build_tray(a_, context_, tray_icon_png(),
                      [](os::TraySpec) -> Result<std::shared_ptr<os::Tray>> {
                        return Error("no menu");
                      });
  ASSERT_FALSE(r);
  // The factory's own message stays at the end of the chain, with the step that failed put in
  // front of it.
  EXPECT_EQ(r.error().chain(), "building the tray icon: no menu");
}

}  // namespace
}  // namespace velmorin::lib
