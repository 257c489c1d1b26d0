#include "lib/run.hpp"

#include <cstdio>

#include "platform/macos/permissions.hpp"

namespace velmorin::lib {

int run(int argc, char** argv) {
  // Before anything starts: the check mode creates no log file, window, tray icon or hotkey.
  if (platform::macos::handle_check_flag(argc, argv)) return 0;
  // The application shell is not built yet; the process only says so.
  std::fputs("Velmorin Desktop 0.1.17: the application shell is not available in this build\n",
             stderr);
  return 0;
}

}  // namespace velmorin::lib
