// Logging: `[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message`, UTC, threshold info. The target is
// the emitting module's path ("velmorin_desktop_lib::dictation"). Until `log::open_file` is
// called records go to standard output only, so a process that ends early writes no file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace velmorin::log {

enum class Level { Error, Warn, Info, Debug };

inline constexpr std::string_view kLib = "velmorin_desktop_lib";

// Values from outside (addresses, service and page texts) are cut to this many bytes in a
// record, on a character boundary, with a mark saying how long they were: one long value must
// not take the file past its limit and wipe what it held.
inline constexpr std::size_t kValueLimit = 400;
// What a whole message may hold once its control characters are written out.
inline constexpr std::size_t kMessageLimit = 2'000;

// `text` cut to `limit` bytes with the mark, or none when it fits.
std::optional<std::string> cut(std::string_view text, std::size_t limit);

// The message as a record shows it: control characters (C0, DEL, C1, the line and paragraph
// separators) and the invisible ones that reorder or hide text (bidirectional overrides and
// isolates, zero-width characters) written as escapes, so that no text starts a line of its
// own or reads as other than it is, and the whole cut to kMessageLimit.
std::string shown(std::string_view message);

// How often a warning that an outside party may set off at will is written again: the first
// of its kind is written, the next ones are counted, and the count goes out at most this often.
inline constexpr std::chrono::seconds kRepeatEvery{5};

namespace detail {

// A text argument as a record shows it.
struct Value {
  std::string_view text;
  std::optional<std::string> cut_text;
  std::string_view view() const { return cut_text ? std::string_view(*cut_text) : text; }
};

template <class T>
inline constexpr bool is_text =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <class T>
decltype(auto) value(const T& v) {
  if constexpr (is_text<T>) {
    std::string_view text(v);
    return Value{text, cut(text, kValueLimit)};
  } else {
    return (v);
  }
}

// Formats with every text argument cut; the format itself is the program's own message.
template <class... A>
std::string format(fmt::string_view f, const A&... a) {
  return fmt::vformat(f, fmt::make_format_args(value(a)...));
}

}  // namespace detail

// Debug records are below the threshold and go nowhere.
bool enabled(Level level);
// Writes the record as `shown` makes it.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, detail::format(f, a...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, detail::format(f, a...));
}
// A warning that an outside party can repeat at will (a page's asks): of one kind (target and
// format) only the first is written, then "… more like it" with the count of the rest, at most
// every kRepeatEvery, so that no flood pushes the earlier lines out of the file. A kind quiet
// for kRepeatEvery is written whole again; a count still owed goes out before any later record.
template <class... A>
void warn_repeated(std::string_view target, fmt::format_string<A...> f, A&&... a);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, detail::format(f, a...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, detail::format(f, a...));
}

namespace detail {
// Whether this record of the kind (target, format) is written; counts it when it is not.
bool admit_repeat(std::string_view target, std::string_view format);
}  // namespace detail

template <class... A>
void warn_repeated(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  const fmt::string_view text = f;
  if (enabled(Level::Warn) && detail::admit_repeat(target, std::string_view(text.data(), text.size())))
    write(Level::Warn, target, detail::format(f, a...));
}

// The clock of the repeat counts (tests); null: the system's. Forgets the kinds seen so far.
void set_repeat_clock(const Clock* clock);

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

template <>
struct fmt::formatter<velmorin::log::detail::Value> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const velmorin::log::detail::Value& v, Context& ctx) const {
    auto view = v.view();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(view.data(), view.size()), ctx);
  }
};
