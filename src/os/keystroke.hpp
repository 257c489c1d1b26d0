// The desktop's paste keystroke, synthesised (Control+V on X).
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace velmorin::os {

// Whether the keystroke went out: only into the target, when one was named.
struct Sent {
  // False: the keyboard had left the target, and no key was sent.
  bool sent = true;
  // When not sent: the process id of the active window's application then (0: none).
  std::int64_t front = 0;
};

class Keystroke {
 public:
  virtual ~Keystroke() = default;
  // Makes ready to send keys (a display connection of its own); kept for the next calls.
  virtual Result<void> open() = 0;
  // Control down, the key that types "v" in the current layout down and up, Control up,
  // flushed. The releases are sent even when a press failed, so no key stays down. For a target
  // (a process id, not 0) the keys go out only while the keyboard focus and the active window
  // are both that process's, in one step that nothing else on the desktop can come between.
  virtual Result<Sent> send_paste(std::int64_t target) = 0;
};

std::shared_ptr<Keystroke> create_keystroke();

}  // namespace velmorin::os
