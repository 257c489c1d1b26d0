// Questions to the test X server from a connection of their own (kept out of test files,
// whose test framework clashes with Xlib's macros).
#pragma once

#include <vector>

namespace velmorin::test {

// The X key code that types `keysym_name` ("v", "Control_L") in the current layout; 0 for none.
unsigned keycode_of(const char* keysym_name);
// The X key codes now held down on the server.
std::vector<unsigned> keys_held();

}  // namespace velmorin::test
