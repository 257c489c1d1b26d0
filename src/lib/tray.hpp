// The tray icon with its menu, and the window shortcuts that stand in for the application
// menu. Main thread.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "context/context.hpp"
#include "lib/application.hpp"
#include "os/tray.hpp"

namespace velmorin::lib {

using TrayFactory = std::function<Result<std::shared_ptr<os::Tray>>(os::TraySpec)>;

// Builds the tray item with the tray menu; every click goes to `on_menu` once. The image is
// the embedded glyph, else (logged) the window icon, else none. The "update" item goes to the
// update flow. Any failure to build the item is returned.
Result<void> build_tray(const ApplicationHandle& a, const context::AppContext& context,
                        std::span<const std::uint8_t> glyph, TrayFactory make = os::create_tray);

// The window shortcuts that stand in for the application menu, given to the ordinary windows
// now on screen; called again whenever the main or the web-app window is shown. A shortcut that
// cannot be given is one warning; the rest work.
void install_app_menu(const ApplicationHandle& a);

}  // namespace velmorin::lib
