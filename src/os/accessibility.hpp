// Whether this process may read every key and send keys of its own: the system's Accessibility
// trust. On X that is a reachable display offering XInput2 (raw key events on the root
// window) and XTest (synthetic keys).
#pragma once

namespace velmorin::os {

// Opens the display named by $DISPLAY for the question and closes it again.
bool accessibility_trusted();

}  // namespace velmorin::os
