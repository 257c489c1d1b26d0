#include "os/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmorin::os {

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// argv for exec: the program, then the arguments; pointers into `args`, valid while it lives.
std::vector<char*> argv_of(const std::filesystem::path& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  // Once the file has been replaced (an update), the kernel names the old one with this
  // suffix; the program now lives at the name without it.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = p.string();
  if (text.ends_with(kDeleted) && !std::filesystem::exists(p, ec))
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  return p;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<Finished> run_captured(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  auto copy = args;
  auto argv = argv_of(program, copy);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return os_error(err);
  }
  Finished done;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read to the end whatever the limit, so the child never blocks on a full pipe.
    auto room = kOutputLimit - done.out.size();
    done.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  close(fds[0]);
  int status = wait_for(pid);
  done.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return done;
}

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  // Started by a child that ends at once, so the program is never this process's child and
  // leaves no zombie. A failed exec reports its errno through the close-on-exec pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  auto copy = args;
  auto argv = argv_of(program, copy);
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return os_error(e);
  }
  if (child == 0) {
    close(fds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execve(argv[0], argv.data(), environ);
      int e = errno;
      (void)!write(fds[1], &e, sizeof e);
      _exit(127);
    }
    if (grandchild < 0) {
      int e = errno;
      (void)!write(fds[1], &e, sizeof e);
    }
    _exit(0);
  }
  close(fds[1]);
  (void)wait_for(child);
  int e = 0;
  ssize_t n;
  while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return os_error(e);
  return ok();
}

}  // namespace velmorin::os
