// The desktop's paste keystroke, synthesised (Control+V on X).
#pragma once

#include <memory>

#include "base/result.hpp"

namespace velmorin::os {

class Keystroke {
 public:
  virtual ~Keystroke() = default;
  // Makes ready to send keys (a display connection of its own); kept for the next calls.
  virtual Result<void> open() = 0;
  // Control down, the key that types "v" in the current layout down and up, Control up,
  // flushed. The releases are sent even when a press failed, so no key stays down.
  virtual Result<void> send_paste() = 0;
};

std::shared_ptr<Keystroke> create_keystroke();

}  // namespace velmorin::os
