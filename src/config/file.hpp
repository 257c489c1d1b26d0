// The settings file: "settings.json" in "Library/Application Support/Velmorin Desktop" under
// $HOME.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "config/settings.hpp"

namespace velmorin::config {

inline constexpr std::string_view kFileName = "settings.json";
// Where an unreadable settings file is kept when a save replaces it: this name, else the first
// free one of "settings.json.invalid.1" … ".invalid.N" for N = kKeptInvalidFiles - 1. A file
// kept earlier is never overwritten.
inline constexpr std::string_view kInvalidFileName = "settings.json.invalid";
inline constexpr int kKeptInvalidFiles = 100;

// The file's path; creates its folder (and missing parents, each made 0700) on each call. None without HOME or
// when the folder cannot be created.
std::optional<std::filesystem::path> path();

// The file's settings after migration, or the defaults when there is no path, no file, or a
// file that cannot be read as settings. Never writes the file, but takes the group's and
// others' permission bits off the folder and what it holds.
Settings load();

// Writes the whole record, replacing the file in one step and keeping its permission bits (a
// new file is 0600). An
// unreadable file about to be replaced is first kept aside (see kInvalidFileName). No HOME or a
// folder that cannot be made is an error, as is any failure to write.
Result<void> save(const Settings& settings);

// Saves the record that `snapshot` gives, taking it while this module's save lock is held:
// saves run one at a time in the order of their snapshots, so the newest snapshot is the one
// that lands. `snapshot` must only copy (it may take the caller's own short lock).
Result<void> save_from(const std::function<Settings()>& snapshot);

}  // namespace velmorin::config
