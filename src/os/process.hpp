// Other programs: this process's own executable, running a program for its output, starting one
// that lives on by itself. Arguments are handed over as they are, never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::os {

// The program keeps what it writes to its user with a tight umask of its own; the programs it
// starts (the browser, the desktop's settings, itself again) get the one it was started with.
// Call once, before any thread that creates files.
void tighten_umask(mode_t own);
// The umask the program was started with (before `tighten_umask`).
mode_t started_umask();
// Async-signal-safe, for a child between fork and exec: gives it `started_umask`.
void give_started_umask();

// The path of the running executable: where the program now is, also after the file it was
// started from has been replaced.
std::optional<std::filesystem::path> own_executable();

// The first executable file named `name` in the folders of $PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

struct Finished {
  bool success = false;  // ended by itself with status 0
  std::string out;       // its standard output (the first kOutputLimit bytes)
};
inline constexpr std::size_t kOutputLimit = 64 * 1024;

// Both below start the program with `started_umask`.

// Runs `program` with `args`, standard input empty, standard error shared, and waits for it to
// end. Fails when it cannot be started.
Result<Finished> run_captured(const std::filesystem::path& program,
                              const std::vector<std::string>& args);

// Starts `program` with `args` as a process of its own that nobody waits for. Fails when it
// cannot be started.
Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

// Replaces this process with a new run of `program` with `args` (argv[1…]), started with
// `started_umask`; no descriptor past the standard three passes to it. Returns only on failure
// ("could not restart: …").
Result<void> restart_as(const std::filesystem::path& program,
                        const std::vector<std::string>& args);

}  // namespace velmorin::os
