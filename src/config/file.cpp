#include "config/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "os/paths.hpp"

namespace velmorin::config {

namespace {

constexpr std::string_view kLocating = "finding the settings folder";

Result<std::filesystem::path> locate() {
  auto home = os::home_dir();
  if (!home) return Error("HOME is not set").context(std::string(kLocating));
  auto folder = *home / "Library" / "Application Support" / "Velmorin Desktop";
  VTRY_CTX(file::make_folder(folder), std::string(kLocating));
  return folder / kFileName;
}

// What the user had is never silently destroyed: a file that does not load as settings is
// moved aside before a save replaces it, under a name no earlier kept file holds.
Result<void> keep_if_unreadable(const std::filesystem::path& target) {
  auto existing = file::read(target);
  if (existing && (!*existing || parse(**existing))) return ok();
  for (int i = 0; i < kKeptInvalidFiles; ++i) {
    auto kept = target.parent_path() / kInvalidFileName;
    if (i > 0) kept += fmt::format(".{}", i);
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
      return ok();
    int err = errno;
    if (err == EEXIST) continue;
    return Error(fmt::format("could not keep the unreadable settings file as {}: {}",
                             kept.string(), std::error_code(err, std::generic_category()).message()));
  }
  return Error(fmt::format("could not keep the unreadable settings file: {} files are kept already",
                           kKeptInvalidFiles));
}

std::mutex g_save;

}  // namespace

std::optional<std::filesystem::path> path() {
  auto p = locate();
  if (!p) return std::nullopt;
  return p.take();
}

Settings load() {
  auto p = path();
  if (!p) return Settings{};
  // The file holds the account's e-mail; one made readable to others before is taken back.
  (void)file::keep_private(p->parent_path());
  auto text = file::read(*p);
  if (!text || !*text) return Settings{};
  auto settings = parse(**text);
  if (!settings) return Settings{};
  return settings.take();
}

Result<void> save(const Settings& settings) {
  return save_from([&settings] { return settings; });
}

Result<void> save_from(const std::function<Settings()>& snapshot) {
  std::lock_guard lock(g_save);
  auto target = VTRY(locate());
  auto text = to_text(snapshot());
  VTRY(keep_if_unreadable(target));
  return file::write_whole(target, text, 0600);
}

}  // namespace velmorin::config
