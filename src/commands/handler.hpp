// The one handler of the pages' commands: the 33 names matched exactly, each call's arguments
// read in order, main-thread commands run inline and runtime commands as tasks, and exactly one
// answer per call ("restart_app" none).
#pragma once

#include <array>
#include <string_view>

#include "bridge/invocation.hpp"
#include "commands/commands.hpp"

namespace velmorin::commands {

enum class Runs { Main, Runtime };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The table, in registration order.
extern const std::array<CommandInfo, 33> COMMANDS;

// Handles one call on the main thread; false, with nothing answered, for an unknown name.
bool handle(const ContextHandle& ctx, bridge::Invocation& call);

// `handle` bound to `ctx`, for the shell.
bridge::CommandHandler command_handler(ContextHandle ctx);

}  // namespace velmorin::commands
