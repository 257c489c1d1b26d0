// Start at login: the login item that launches the program at the desktop's sign-in with the
// single argument "--background". On this desktop it is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/autostart/).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmorin::os {

inline constexpr std::string_view kLoginArgument = "--background";

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  // Whether the item is registered.
  virtual Result<bool> enabled() = 0;
  virtual Result<void> register_item() = 0;
  virtual Result<void> remove_item() = 0;
};

class XdgLoginItems final : public LoginItems {
 public:
  // `entry`: the autostart file; `executable`: the program it must launch; `name`: its Name.
  XdgLoginItems(std::filesystem::path entry, std::filesystem::path executable, std::string name);

  // Registered unless the file is missing or unreadable, says Hidden=true or
  // X-GNOME-Autostart-enabled=false, or its Exec runs another program.
  Result<bool> enabled() override;
  // Writes the entry whole (a temporary file renamed over it).
  Result<void> register_item() override;
  // A missing entry counts as removed.
  Result<void> remove_item() override;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::string name_;
};

// The autostart folder: $XDG_CONFIG_HOME (when absolute), else ~/.config, then "autostart".
std::optional<std::filesystem::path> autostart_dir();

// The login items of this program, or none when the desktop gives no autostart folder or the
// program's own path is unknown (start at login is then unavailable).
std::shared_ptr<LoginItems> login_items(std::string_view identifier, std::string name);

}  // namespace velmorin::os
