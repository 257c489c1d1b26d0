#include "lib/run.hpp"
#include "os/signals.hpp"

int main(int argc, char** argv) {
  // A logout may come at any moment of the start: from here on it is an exit request.
  velmorin::os::hold_exit_signals();
  return velmorin::lib::run(argc, argv);
}
