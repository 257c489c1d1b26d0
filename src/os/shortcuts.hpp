// Keyboard shortcuts of the program's ordinary windows. This desktop has no global application
// menu, so the items it would hold become accelerators of the windows that are on screen.
// Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::os {

struct Shortcut {
  std::string accelerator;  // "CmdOrCtrl+," and the like
  std::string id;
};

// The toolkit's spelling of an accelerator ("CmdOrCtrl+," -> "<Control>comma"); none when a
// part is not known.
std::optional<std::string> toolkit_accelerator(std::string_view accelerator);

// Gives `shortcuts` to the shell's windows with these labels that do not have them yet; each
// press calls `on_activate` with the item's id once. Fails when an accelerator cannot be read;
// the others are still given.
Result<void> attach_shortcuts(const std::vector<std::string>& windows,
                              const std::vector<Shortcut>& shortcuts,
                              const std::function<void(std::string_view)>& on_activate);

}  // namespace velmorin::os
