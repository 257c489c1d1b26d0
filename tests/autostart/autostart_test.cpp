/*
 * Checks how the stored start-at-login setting and the desktop's login item are brought into line,
 * at launch and when the user switches the setting. Each test prepares the in-memory setting and a
 * FakeItems, calls sync_on_launch, set or enabled, then compares the setting, the item, the call
 * counts, the settings file and the log. The fixture points HOME at a temporary folder before it
 * asks for the settings path, so the file checked lies apart from the user's own.
 */
#include "autostart/autostart.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/file.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::autostart {
namespace {

// A login item whose state and failures the test sets.
struct FakeItems final : os::LoginItems {
  // Stands for what the desktop holds; a failing call leaves it unchanged.
  bool registered = false;
  bool fail_register = false;  // the call fails and changes nothing
  bool fail_remove = false;
  bool fail_query = false;
  // Counts attempts, failed ones included, since it is raised before the failure check.
  int registers = 0;
  int removes = 0;

  Result<bool> enabled() override {
    if (fail_query) return Error("no answer");
    return registered;
  }
  Result<void> register_item() override {
    ++registers;
    if (fail_register) return Error("read-only folder");
    registered = true;
    return ok();
  }
  Result<void> remove_item() override {
    ++removes;
    if (fail_remove) return Error("busy");
    registered = false;
    return ok();
  }
};

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs after the members are built, so HOME is already replaced when the path is worked
    // out.
    settings_file_ = config::path().value();
  }
  // Changes the setting in memory only. The tests rely on this: a settings file found afterwards
  // was written by the code under test.
  void store(std::optional<bool> v) {
    state_.settings.with([&](config::Settings& s) { s.start_at_login = v; });
  }
  std::optional<bool> stored() const { return state_.settings.get().start_at_login; }
  bool saved() const { return std::filesystem::exists(settings_file_); }
  // Loads the settings afresh, so it shows what was written and not what state_ holds.
  std::optional<bool> on_disk() const { return config::load().start_at_login; }

  test::TempDir home_;
  // Must follow home_, whose path it takes, and precede state_, so that the state is built with
  // HOME already replaced.
  test::ScopedEnv env_{"HOME", home_.path().string()};
  dictation::AppState state_;
  std::filesystem::path settings_file_;
  FakeItems items_;
};

TEST_F(Autostart, LaunchReconcilesTheSettingWithTheDesktop) {
  struct Row {
    std::optional<bool> stored;
    bool registered;
    std::optional<bool> after;
    bool item_after;
    int registers;
    bool saved;
  };
  // A setting without a value means no choice is known yet, and launch then registers whatever the
  // desktop says. Once there is a value, the desktop wins: stored true without an item becomes
  // false, and stored false with an item becomes true.
  const Row rows[] = {
      {std::nullopt, false, true, true, 1, true},   // new installation: registered and stored
      {std::nullopt, true, true, true, 1, true},
      {true, true, true, true, 1, false},           // registered again, nothing to save
      {true, false, false, false, 0, true},         // the user removed it: never re-registered
      {false, true, true, true, 0, true},           // the user added it
      {false, false, false, false, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "stored " << (row.stored ? int(*row.stored) : -1)
                                    << " registered " << row.registered);
    // The rows share one fixture, so the file, the setting and the counters are reset here; a file
    // left by an earlier row would make saved() true.
    std::filesystem::remove(settings_file_);
    store(row.stored);
    items_ = FakeItems{};
    items_.registered = row.registered;
    sync_on_launch(state_, &items_);
    EXPECT_EQ(stored(), row.after);
    EXPECT_EQ(items_.registered, row.item_after);
    EXPECT_EQ(items_.registers, row.registers);
    // Launch takes no item away in any row, not even where the setting is off.
    EXPECT_EQ(items_.removes, 0);
    EXPECT_EQ(saved(), row.saved);
    if (row.saved) {
      EXPECT_EQ(on_disk(), row.after);
    }
  }
}

TEST_F(Autostart, FirstLaunchWhoseRegistrationFailsLeavesTheSettingUnsettled) {
  log::Capture logs;
  items_.fail_register = true;
  sync_on_launch(state_, &items_);
  // The setting must stay without a value and not become false: a stored false without an item
  // would count as settled, and the next launch would not try again.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(on_disk(), std::nullopt);  // the false stored on the way was taken back
  EXPECT_TRUE(logs.contains(
      "[velmorin_desktop_lib::autostart][ERROR] could not register the Velmorin login item: "
      "read-only folder"));
  // The next launch tries again, and this time it works.
  items_.fail_register = false;
  sync_on_launch(state_, &items_);
  EXPECT_EQ(stored(), true);
  EXPECT_EQ(items_.registers, 2);
}

TEST_F(Autostart, TurningOffWhileTheDesktopCannotRemoveKeepsTheSettingOn) {
  log::Capture logs;
  store(true);
  items_.registered = true;
  items_.fail_remove = true;
  // The return value is the setting that holds afterwards, not whether the call worked: off was
  // asked for, but the item is still there, so the answer is true.
  EXPECT_TRUE(set(state_, &items_, false));
  EXPECT_EQ(stored(), true);
  EXPECT_FALSE(saved());
  EXPECT_TRUE(logs.contains("could not remove the Velmorin login item: busy"));
}

TEST_F(Autostart, AFailedQueryIsOneWarningAndCountsAsNotRegistered) {
  log::Capture logs;
  items_.fail_query = true;
  // The failure does not reach the caller; it becomes false plus a log record.
  EXPECT_FALSE(enabled(&items_));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "could not read whether Velmorin starts at login: no answer");
}

TEST_F(Autostart, WithoutLoginItemsNothingIsTouched) {
  log::Capture logs;
  store(false);
  sync_on_launch(state_, nullptr);
  EXPECT_FALSE(set(state_, nullptr, true));
  EXPECT_FALSE(enabled(nullptr));
  EXPECT_EQ(stored(), false);
  EXPECT_FALSE(saved());
  auto records = logs.records();
  // Three calls leave two records with the same text, first a warning and then an error.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[1].level, log::Level::Error);
  for (const auto& r : records)
    EXPECT_EQ(r.message, "start at login is not available on this machine");
}

}  // namespace
}  // namespace velmorin::autostart
