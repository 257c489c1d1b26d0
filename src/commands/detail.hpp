// Shared by the command files, not by the rest of the program.
#pragma once

#include <optional>
#include <string>

#include "api/records.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"

namespace velmorin::commands::detail {

// The local sign-out when the service address changes under a signed-in account: done now,
// the rest (the web app forgotten, the session revoked at `old_base`) as a task that takes its
// turn with the account commands.
void sign_out_for_new_address(const ContextHandle& ctx, const std::string& old_base);

}  // namespace velmorin::commands::detail
