#include "os/paths.hpp"

#include <cstdlib>

namespace velmorin::os {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> log_dir(std::string_view identifier) {
  // A relative XDG_STATE_HOME is invalid by the base-directory rules and is ignored.
  auto state = env_path("XDG_STATE_HOME");
  if (!state || state->is_relative()) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    state = *home / ".local" / "state";
  }
  return *state / identifier;
}

}  // namespace velmorin::os
