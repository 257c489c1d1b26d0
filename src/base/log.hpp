// Logging: `[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message`, UTC, threshold info. The target is
// the emitting module's path ("velmorin_desktop_lib::dictation"). Until `log::open_file` is
// called records go to standard output only, so a process that ends early writes no file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"

namespace velmorin::log {

enum class Level { Error, Warn, Info, Debug };

inline constexpr std::string_view kLib = "velmorin_desktop_lib";

// Debug records are below the threshold and go nowhere.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// The log line of one record, without a line break.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

// The file size limit: when the file holds data and the next record would take it past this,
// the file is deleted and begun anew.
inline constexpr std::uintmax_t kFileLimit = 40'000;

// Adds the log file "velmorin.log" in `folder` (created when missing) after standard output.
Result<void> open_file(const std::filesystem::path& folder,
                       std::uintmax_t limit = kFileLimit);
// Leaves standard output as the only output (tests).
void close_file();
// Silences or restores standard output (tests that log a lot).
void set_stdout(bool on);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string line;
};

// Captures every record written while it lives (tests). Several may live at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Whether any record's line contains `needle`.
  bool contains(std::string_view needle) const;
  // The whole of every line, joined by newlines.
  std::string text() const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmorin::log
