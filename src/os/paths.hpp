// The folders the platform gives the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmorin::os {

// The user's home folder: $HOME, when set and not empty.
std::optional<std::filesystem::path> home_dir();

// The per-application log folder: $XDG_STATE_HOME (when it is an absolute path), else
// ~/.local/state, then a folder named after the reverse-DNS identifier. Not created here.
std::optional<std::filesystem::path> log_dir(std::string_view identifier);

}  // namespace velmorin::os
