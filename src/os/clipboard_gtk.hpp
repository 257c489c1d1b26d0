// The clipboard of GTK's default display.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "os/clipboard.hpp"

namespace velmorin::os {

// Main thread, after GTK is set up; fails without a display.
Result<std::shared_ptr<Clipboard>> create_clipboard();

}  // namespace velmorin::os
