#include "os/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace velmorin::os {

namespace {

// Read between fork and exec, where only a lock-free load is safe.
std::atomic<mode_t> STARTED_UMASK{022};
bool TIGHTENED = false;

Error os_error(int err) { return Error(std::strerror(err)); }

// argv for exec: the program, then the arguments; pointers into `args`, valid while it lives.
std::vector<char*> argv_of(const std::filesystem::path& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The libraries beneath (the engine's memory watch, the TLS library's random source) open
// descriptors of their own without close-on-exec: the new run must not inherit them. Marked
// rather than closed, so that they still work should the exec fail.
void keep_descriptors_from_exec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::vector<int> open_now;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int fd = std::atoi(name.c_str());
    if (fd > 2) open_now.push_back(fd);
  }
  for (int fd : open_now) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void tighten_umask(mode_t own) {
  const mode_t before = ::umask(own);
  if (!TIGHTENED) STARTED_UMASK = before;  // once: a second call must not take the tight one
  TIGHTENED = true;
}

mode_t started_umask() {
  if (!TIGHTENED) {
    const mode_t now = ::umask(0);
    ::umask(now);
    return now;
  }
  return STARTED_UMASK.load();
}

void give_started_umask() {
  if (TIGHTENED) ::umask(STARTED_UMASK.load());
}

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
  // Forked rather than spawned: posix_spawn cannot set the child's umask. Between fork and
  // exec the child makes only async-signal-safe calls; a failed exec reports its errno
  // through the close-on-exec pipe.
  int fds[2];
  int errs[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  if (pipe2(errs, O_CLOEXEC) != 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return os_error(e);
  }
  auto copy = args;
  auto argv = argv_of(program, copy);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(fds[1], 1) < 0) {
      int e = errno;
      (void)!write(errs[1], &e, sizeof e);
      _exit(127);
    }
    give_started_umask();
    execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!write(errs[1], &e, sizeof e);
    _exit(127);
  }
  int fork_error = pid < 0 ? errno : 0;
  close(fds[1]);
  close(errs[1]);
  if (pid < 0) {
    close(fds[0]);
    close(errs[0]);
    return os_error(fork_error);
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = read(errs[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(errs[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    close(fds[0]);
    (void)wait_for(pid);
    return os_error(exec_error);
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
      give_started_umask();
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

Result<void> restart_as(const std::filesystem::path& program,
                        const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  auto argv = argv_of(program, copy);
  keep_descriptors_from_exec();
  // The new run takes the user's umask as its own starting one, as this run did.
  const mode_t own = ::umask(started_umask());
  execv(program.c_str(), argv.data());
  const int failed = errno;
  ::umask(own);
  return Error(std::string("could not restart: ") + std::strerror(failed));
}

}  // namespace velmorin::os
