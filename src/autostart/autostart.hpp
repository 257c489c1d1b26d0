// Start at login: keeps the `start_at_login` setting and the desktop's login item in agreement,
// at every launch and whenever the user changes the preference. A null `items` means start at
// login is not available on this machine. Main thread only.
#pragma once

#include "dictation/state.hpp"
#include "os/login_items.hpp"

namespace velmorin::autostart {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::autostart";

// Whether the login item is registered; a failed query is logged and answers false.
bool enabled(os::LoginItems* items);

// Registers or removes the item, stores the resulting state in `start_at_login` (saving only
// when it changed) and returns that state.
bool set(dictation::AppState& state, os::LoginItems* items, bool wanted);

// The reconciliation at launch: a setting never settled turns start at login on (and stays
// unsettled when that fails, for another try at the next launch); a stored "on" that the
// desktop also reports is registered again; otherwise the desktop's state is stored.
void sync_on_launch(dictation::AppState& state, os::LoginItems* items);

}  // namespace velmorin::autostart
