// The folders the platform gives the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmorin::os {

// The user's home folder: $HOME, when set and not empty.
std::optional<std::filesystem::path> home_dir();

// A base folder of the desktop's layout: $`variable` when it is an absolute path (a relative one
// is invalid by the base-directory rules and is ignored), else `under_home` in the home folder.
std::optional<std::filesystem::path> xdg_base(const char* variable,
                                              const std::filesystem::path& under_home);

// The per-application log folder: $XDG_STATE_HOME (when it is an absolute path), else
// ~/.local/state, then a folder named after the reverse-DNS identifier. Not created here.
std::optional<std::filesystem::path> log_dir(std::string_view identifier);

// The per-application data folder: $XDG_DATA_HOME (when absolute), else ~/.local/share, then
// the identifier. Not created here.
std::optional<std::filesystem::path> data_dir(std::string_view identifier);

}  // namespace velmorin::os
