/*
 * Checks the home and log folders against combinations of HOME and XDG_STATE_HOME set for each
 * case.
 */
#include "os/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmorin::os {
namespace {

using Env = std::optional<std::string>;

TEST(Paths, HomeAndLogFolder) {
  struct Case {
    Env home;
    Env state;
    std::optional<std::filesystem::path> home_dir;
    std::optional<std::filesystem::path> log_dir;
  };
  // An empty or relative XDG_STATE_HOME counts as unset and gives way to .local/state under HOME.
  // An absolute one is enough for the log folder even without HOME. An empty HOME counts as none,
  // so with no state folder either there is no log folder.
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u", "/home/u/.local/state/com.velmorin.desktop"},
      {"/home/u", "", "/home/u", "/home/u/.local/state/com.velmorin.desktop"},
      {"/home/u", "/var/state", "/home/u", "/var/state/com.velmorin.desktop"},
      {"/home/u", "relative/state", "/home/u", "/home/u/.local/state/com.velmorin.desktop"},
      {std::nullopt, "/var/state", std::nullopt, "/var/state/com.velmorin.desktop"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv state("XDG_STATE_HOME", c.state);
    EXPECT_EQ(home_dir(), c.home_dir) << c.home.value_or("(unset)");
    EXPECT_EQ(log_dir("com.velmorin.desktop"), c.log_dir)
        << c.home.value_or("(unset)") << " " << c.state.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velmorin::os
