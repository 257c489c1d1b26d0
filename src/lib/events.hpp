// The shell's window and run events, as the application answers them. Main thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "lib/application.hpp"
#include "os/shell.hpp"

namespace velmorin::lib {

// Closing the main or the web-app window only hides it; any other window closes normally.
// Either of the two gets the window shortcuts when it is shown.
void handle_window_event(const ApplicationHandle& a, os::Shell& shell, os::WindowEvent& event);

// A Quit or a logout while a finished dictation is being delivered waits for it (its paste and
// its history upload), so that it is not lost, but no longer than this.
inline constexpr std::chrono::seconds kExitGrace{3};

// Ready runs `setup` (a failure ends the start); a reopen comes forward (and starts a latched
// dictation when the other launch asked for one); an exit with a code drops the running
// dictation and proceeds, once the dictations already finished are delivered (kExitGrace at
// most).
void handle_run_event(const ApplicationHandle& a, os::RunEvent& event,
                      const std::function<Result<void>()>& setup);

}  // namespace velmorin::lib
