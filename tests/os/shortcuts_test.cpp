/*
 * Runs a table of shortcut strings through toolkit_accelerator, expecting bracketed modifiers and
 * a key name, or nullopt.
 */
#include "os/shortcuts.hpp"

#include <gtest/gtest.h>

namespace velmorin::os {
namespace {

TEST(Shortcuts, AcceleratorsInTheToolkitsSpelling) {
  // In "CmdOrCtrl++" the last + is the key, named plus; "CmdOrCtrl+" has no key left, so nullopt.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Y", "<Control>y"},
      {"CmdOrCtrl+O", "<Control>o"},
      {"Ctrl+Shift+K", "<Control><Shift>k"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"Hyper+O", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"CmdOrCtrl+F12", std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(toolkit_accelerator(in), out) << in;
}

}  // namespace
}  // namespace velmorin::os
