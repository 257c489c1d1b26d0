/*
 * Registration is nothing more than a desktop entry file in the autostart folder. It is written
 * whole, read back to judge whether it would start this program, or deleted. The object keeps the
 * paths and the name but not the state, so each call goes to the disk and sees changes made there
 * by others.
 */
#include "os/login_items.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.hpp"
#include "os/desktop_entry.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace velmorin::os {

XdgLoginItems::XdgLoginItems(std::filesystem::path entry, std::filesystem::path executable,
                             std::string name)
    : entry_(std::move(entry)), executable_(std::move(executable)), name_(std::move(name)) {}

Result<bool> XdgLoginItems::enabled() {
  auto text = file::read(entry_);
  // An entry we cannot read would not start us either; the caller says why.
  if (!text) return std::move(text).error().context("reading the autostart entry");
  // The read worked but gave no text because there is no entry: an answer, not an error.
  if (!*text) return false;
  auto keys = desktop_entry::main_group(**text);
  auto is = [&](const char* key, std::string_view value) {
    auto it = keys.find(key);
    return it != keys.end() && it->second == value;
  };
  if (is("Hidden", "true") || is("X-GNOME-Autostart-enabled", "false")) return false;
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return false;
  auto args = desktop_entry::parse_exec(exec->second);
  // Only the first word of Exec is compared, as written and without resolving links. An entry for
  // /opt/a/app does not count once the program runs from /usr/bin/app.
  return args && !args->empty() && std::filesystem::path((*args)[0]) == executable_;
}

Result<void> XdgLoginItems::register_item() {
  std::error_code ec;
  // A folder that already exists sets no error here.
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return Error(ec.message()).context("creating the autostart folder");
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" +
                     desktop_entry::exec_value({executable_.string(), std::string(kLoginArgument)}) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Replacing the whole file also drops an earlier Hidden=true or disabled mark, which would
  // otherwise keep enabled() false.
  return file::write_whole(entry_, text, 0644).context("writing the autostart entry");
}

Result<void> XdgLoginItems::remove_item() {
  if (std::remove(entry_.c_str()) != 0 && errno != ENOENT)
    return Error(std::strerror(errno)).context("removing the autostart entry");
  return ok();
}

std::optional<std::filesystem::path> autostart_dir() {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart";
}

std::shared_ptr<LoginItems> login_items(std::string_view identifier, std::string name) {
  auto dir = autostart_dir();
  auto exe = own_executable();
  // Callers must test for null: an entry needs both its folder and a program to launch.
  if (!dir || !exe) return nullptr;
  return std::make_shared<XdgLoginItems>(*dir / (std::string(identifier) + ".desktop"), *exe,
                                         std::move(name));
}

}  // namespace velmorin::os
