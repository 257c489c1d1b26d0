// The tray's menu and the items the main and web-app windows add as shortcuts. One dispatcher,
// `on_menu`, serves both by the item's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::lib {

inline constexpr std::string_view kTrayId = "velmorin";
inline constexpr std::string_view kTrayTooltip =
    "Velmorin \u2014 hold to dictate, double-tap to keep recording";

struct MenuItem {
  std::string id;    // empty for a separator
  std::string text;
  // "CmdOrCtrl+," and the like; none for most items.
  std::optional<std::string> accelerator;
  bool separator() const { return id.empty(); }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// Top to bottom; every item enabled, none with an accelerator.
std::vector<MenuItem> tray_menu();

// The window shortcuts, in the order the application menu would list them (a separator first).
// This desktop has no global application menu: the accelerators work on the main and web-app
// windows instead, and the items without one are not reachable there.
std::vector<MenuItem> app_menu_items();

}  // namespace velmorin::lib
