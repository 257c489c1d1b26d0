// A helper program of the build (tests/support/programs) run as a child process, its standard
// output read line by line. The child is ended by its process id when this goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmorin::test {

class Program {
 public:
  // Starts the program `name` from the folder of the running test executable.
  static Result<Program> start(const std::string& name, const std::vector<std::string>& args);

  Program(Program&& o) noexcept;
  Program& operator=(Program&&) = delete;
  ~Program();  // SIGTERM, then waits for it

  // The next line of its output, without the line break; nothing at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int pid() const { return pid_; }

 private:
  Program(int pid, int out) : pid_(pid), out_(out) {}
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace velmorin::test
