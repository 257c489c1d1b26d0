#include "os/x11_errors.hpp"

#include <map>
#include <mutex>
#include <utility>

// Xlib's per-connection hook for turning wire errors into events is the one way to see an
// error before the process-wide handler; its header defines min and max, so it comes last.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace velmorin::os {

namespace {

struct Kept {
  std::mutex m;
  std::map<Display*, int> last;  // display -> last error code, 0 for none
};

Kept& kept() {
  static Kept* k = new Kept;  // outlives every display; never destroyed
  return *k;
}

// Called by Xlib on the thread that reads the error; false: not passed on to the handler.
Bool keep(Display* d, XErrorEvent* event, xError*) {
  auto& k = kept();
  std::lock_guard lock(k.m);
  k.last[d] = event->error_code;
  return False;
}

}  // namespace

void keep_errors(Display* d) {
  {
    auto& k = kept();
    std::lock_guard lock(k.m);
    k.last[d] = 0;
  }
  // Error code 0 is no error.
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, keep);
}

void forget_errors(Display* d) {
  auto& k = kept();
  std::lock_guard lock(k.m);
  k.last.erase(d);
}

int take_error(Display* d) {
  auto& k = kept();
  std::lock_guard lock(k.m);
  auto it = k.last.find(d);
  if (it == k.last.end()) return 0;
  return std::exchange(it->second, 0);
}

}  // namespace velmorin::os
