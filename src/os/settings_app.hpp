// The desktop's own settings program, opened at a pane.
#pragma once

#include "base/result.hpp"

namespace velmorin::os {

enum class SettingsPane { Microphone, Accessibility };

// Starts the first settings program of the known desktops found on $PATH at `pane` (for the
// microphone, the sound settings: GNOME's, KDE's, pavucontrol), and does not wait for it. Fails
// when none is installed or it cannot be started.
Result<void> open_settings(SettingsPane pane);

}  // namespace velmorin::os
