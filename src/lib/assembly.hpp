// The program's parts around its shell: the desktop the window code works through, the engine's
// application handle and the neighbours the page commands reach. Start-up makes them once; the
// tests that run the pages on the real shell make them the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/neighbours.hpp"
#include "context/context.hpp"
#include "dictation/app.hpp"
#include "dictation/state.hpp"
#include "os/login_items.hpp"
#include "os/shell.hpp"
#include "ui/shell_desktop.hpp"

namespace velmorin::lib {

// The desktop over `shell`; the windows' palette is `palette`'s, or else follows the theme
// setting. `shell` outlives it.
std::shared_ptr<ui::ShellDesktop> shell_desktop(os::Shell& shell,
                                                std::shared_ptr<dictation::AppState> state,
                                                const context::AppContext& context,
                                                std::function<std::string()> palette = {});

// The engine's handle over `shell`: the state, the pages, the main thread, the windows and the
// bar. The paste and the application in front are the caller's to bind.
// `also_on_theme`, when given, runs after each theme change reaches the shell.
std::shared_ptr<dictation::App> shell_app(const std::shared_ptr<os::Shell>& shell,
                                          std::shared_ptr<ui::Desktop> desktop,
                                          std::shared_ptr<dictation::AppState> state,
                                          std::function<void()> also_on_theme = {});

// The commands' neighbours over `shell`: the bar panel, the main window, the process's life
// cycle, start at login and the desktop's permissions. The update flow and the web-app window
// are bound by their owners. `shell` outlives them.
commands::Neighbours shell_neighbours(os::Shell& shell, std::shared_ptr<ui::Desktop> desktop,
                                      std::shared_ptr<dictation::AppState> state,
                                      std::shared_ptr<os::LoginItems> login);

}  // namespace velmorin::lib
