/*
 * Holds both menus as fixed tables. Their ids are the strings `on_menu` compares, so an id renamed
 * only here makes its item do nothing.
 */
#include "lib/menu.hpp"

namespace velmorin::lib {

// The "update" id is also spelled out in `build_tray`, which hands that item to the update flow.
std::vector<MenuItem> tray_menu() {
  return {
      {"dictate", "Start dictation", {}},
      {"open", "Open Velmorin", {}},
      {{}, {}, {}},
      {"settings", "Settings\u2026", {}},
      {"history", "Dictation history", {}},
      {"permissions", "Permissions\u2026", {}},
      {{}, {}, {}},
      {"update", "Check for updates\u2026", {}},
      {{}, {}, {}},
      {"quit", "Quit Velmorin", {}},
  };
}

std::vector<MenuItem> app_menu_items() {
  return {
      {{}, {}, {}},
      {"settings", "Settings\u2026", "CmdOrCtrl+,"},
      {"dictate", "Start dictation", {}},
      {"history", "Dictation history", "CmdOrCtrl+Y"},
      {"open", "Open Velmorin", "CmdOrCtrl+O"},
  };
}

}  // namespace velmorin::lib
