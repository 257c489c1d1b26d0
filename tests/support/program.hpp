// A helper program of the build (tests/support/programs) run as a child process, its standard
// output read line by line. The child is ended by its process id when this goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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
  // Reads lines until one starts with `prefix` and returns it; nothing at the end or after
  // `limit`. The lines passed over are kept in `seen`.
  std::optional<std::string> read_until(std::string_view prefix,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::vector<std::string>& seen() const { return seen_; }
  // A line to its standard input.
  bool write_line(const std::string& line);
  // Its exit status once it has ended by itself within `limit` (a signal that ended it: 128 +
  // the signal's number); nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  Program(int pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::vector<std::string> seen_;
  std::string buffered_;
};

}  // namespace velmorin::test
