/*
 * Works out the user's folders from environment variables, read afresh on each call. The log and
 * data folders go through the same fallback to the home folder, and come back empty when that is
 * unknown too.
 */
#include "os/paths.hpp"

#include <cstdlib>

namespace velmorin::os {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> xdg_base(const char* variable,
                                              const std::filesystem::path& under_home) {
  if (auto base = env_path(variable); base && base->is_absolute()) return base;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // `under_home` must be relative: joining an absolute path would replace the home folder.
  return *home / under_home;
}

std::optional<std::filesystem::path> log_dir(std::string_view identifier) {
  auto state = xdg_base("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
  if (!state) return std::nullopt;
  return *state / identifier;
}

std::optional<std::filesystem::path> data_dir(std::string_view identifier) {
  auto data = xdg_base("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  if (!data) return std::nullopt;
  return *data / identifier;
}

}  // namespace velmorin::os
