// This desktop's permission answers on the test peers' X server and sound server, asked in the
// process itself.
#include <gtest/gtest.h>

#include "commands/neighbours.hpp"

namespace velmorin::commands {
namespace {

TEST(SystemDesktop, GrantedOnTheTestDesktop) {
  auto desktop = system_desktop();
  EXPECT_EQ(desktop->accessibility(), platform::Permission::Granted);
  EXPECT_EQ(desktop->microphone(), platform::Permission::Granted);
}

}  // namespace
}  // namespace velmorin::commands
