#include "lib/run.hpp"

#include <cstdio>

#include "base/version.hpp"
#include "platform/x11/permissions.hpp"

namespace velmorin::lib {

int run(int argc, char** argv) {
  // Before anything starts: the check mode creates no log file, window, tray icon or hotkey.
  if (platform::x11::handle_check_flag(argc, argv)) return 0;
  // The application shell is not built yet; the process only says so.
  std::fputs("Velmorin Desktop " VELMORIN_VERSION
             ": the application shell is not available in this build\n",
             stderr);
  return 0;
}

}  // namespace velmorin::lib
