/*
 * Runs a child process over two pipes and cuts its raw output into lines. `start` wires the pipes
 * and hands the parent's ends to a Program, which owns them and the pid until it is moved from or
 * destroyed. Bytes read past one line wait in `buffered_` for the next call, so `read_line` and
 * `read_until` can be mixed. Nothing here locks, so one thread at a time may read.
 */
#include "support/program.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmorin::test {

Result<Program> Program::start(const std::string& name, const std::vector<std::string>& args) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot find the test executable's folder");
  std::string path = (self.parent_path() / name).string();

  int fds[2];
  // Close-on-exec keeps the pipe ends out of other children; dup2 clears the flag on the copies
  // made below, so this child keeps just its standard input and output.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  int ins[2];
  if (pipe2(ins, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return Error(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ins[0], STDIN_FILENO);
  std::vector<char*> argv;
  // argv points into `path` and `copies`: neither may change before posix_spawn returns.
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, reading would not reach the end of the output after the
  // child exits.
  close(fds[1]);
  close(ins[0]);
  if (rc != 0) {
    close(fds[0]);
    close(ins[1]);
    return Error(std::strerror(rc)).context("starting " + name);
  }
  return Program(pid, fds[0], ins[1]);
}

Program::Program(Program&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)),
      in_(std::exchange(o.in_, -1)), seen_(std::move(o.seen_)),
      buffered_(std::move(o.buffered_)) {}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

std::optional<std::string> Program::read_until(std::string_view prefix,
                                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One deadline covers all lines: with a limit of 10 s and a line after 4 s, the next read gets
    // 6 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
    seen_.push_back(std::move(*line));
  }
}

bool Program::write_line(const std::string& line) {
  std::string text = line + "\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may belong to another process, so it is forgotten and the
      // destructor signals nobody. A child ended by SIGTERM (15) gives 143.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(20000);
  }
}

std::optional<std::string> Program::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so a line already buffered is returned even with a limit of
    // zero.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace velmorin::test
