#include "lib/run.hpp"

#include <cstdio>

namespace velmorin::lib {

int run(int /*argc*/, char** /*argv*/) {
  // The application shell is not built yet; the process only says so.
  std::fputs("Velmorin Desktop 0.1.17: the application shell is not available in this build\n",
             stderr);
  return 0;
}

}  // namespace velmorin::lib
