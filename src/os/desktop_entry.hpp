// Desktop Entry files as the desktop's autostart reads them: the Exec line's quoting and the
// keys of the "[Desktop Entry]" group. Plain text work, no files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::os::desktop_entry {

// One argument as the Exec key wants it: quoted when it holds a reserved character, with "%"
// doubled, before the value's own escapes ("\\" for a backslash, "\n", "\t", "\r").
std::string exec_argument(std::string_view arg);
// The Exec value running `args` (the program first).
std::string exec_value(const std::vector<std::string>& args);
// The arguments an Exec value runs; none when its quoting is broken. Field codes other than
// "%%" are dropped, as the launcher expands them to nothing for an autostart entry.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

// The keys of the "[Desktop Entry]" group (the first one wins for a repeated key); localised
// keys ("Name[de]") keep their suffix. Values have their string escapes undone, except Exec's,
// which `parse_exec` reads whole.
std::map<std::string, std::string> main_group(std::string_view text);

}  // namespace velmorin::os::desktop_entry
