// The command-line flags. Each is recognised by exact, case-sensitive equality with any one
// process argument, the program's path included; nothing else is parsed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::lib {

inline constexpr std::string_view kBackgroundFlag = "--background";

bool has_flag(std::span<const std::string> args, std::string_view flag);

// The process's arguments, kept by `run` before anything else looks at them.
void keep_args(int argc, char** argv);
const std::vector<std::string>& args();

// Started at login: stay in the tray, never install an update on its own.
bool background();
// Start a latched dictation once ready (`dictation::kDictateFlag`).
bool dictate();

}  // namespace velmorin::lib
