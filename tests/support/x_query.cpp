/*
 * Each call opens and closes its own connection; without a display the result is 0 or empty.
 */
#include "support/x_query.hpp"

#include <X11/Xlib.h>

namespace velmorin::test {

unsigned keycode_of(const char* keysym_name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  unsigned code = XKeysymToKeycode(d, XStringToKeysym(keysym_name));
  XCloseDisplay(d);
  return code;
}

std::vector<unsigned> keys_held() {
  std::vector<unsigned> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  char bits[32];
  XQueryKeymap(d, bits);
  XCloseDisplay(d);
  // One bit per key code, low bit first: 37 is byte 4, bit 5.
  for (unsigned i = 0; i < 256; ++i)
    if (bits[i / 8] & (1 << (i % 8))) out.push_back(i);
  return out;
}

}  // namespace velmorin::test
