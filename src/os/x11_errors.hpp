// The X errors of the layer's own display connections, kept per connection. Xlib's error
// handler is one for the whole process and a toolkit swaps it while it traps its own errors,
// so an error that arrives meanwhile would go to the toolkit and be lost to the code that made
// the request: errors of these connections never reach that handler.
#pragma once

#include <X11/Xlib.h>

namespace velmorin::os {

// From now until `forget_errors`, the errors of `d` are kept instead of handled.
void keep_errors(Display* d);
void forget_errors(Display* d);
// The code of the last error kept since the last call, 0 for none. Sync first.
int take_error(Display* d);

}  // namespace velmorin::os
