// What the user sees when the application starts, when it is launched again while it runs,
// and when a menu item is chosen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/application.hpp"

namespace velmorin::lib {

// Once, from the setup step, on the main thread. `background`: started at login.
void route_on_launch(const ApplicationHandle& a, bool background);

// The application was launched again while it runs. Main thread.
void reopen(const ApplicationHandle& a);

// The signed-in web-app window at `page`, else the main window at "settings".
rt::Task<void> open_webapp_at(ApplicationHandle a, std::optional<std::string> page);

// Fetches and adopts the account's bootstrap record; any failure ends it silently (the engine
// fetches again when it needs the record).
rt::Task<void> warm_bootstrap(dictation::AppHandle app);

// A click on a tray or window-shortcut item, by its id; other ids are ignored. Main thread.
void on_menu(const ApplicationHandle& a, std::string_view id);

}  // namespace velmorin::lib
