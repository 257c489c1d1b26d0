/*
 * Sends each log record, as one escaped line, to standard output, an optional size-limited file
 * and any live captures. `write` drops debug records, lets overdue repeat counts out first, then
 * passes the record to `write_now`, which escapes the text, builds one spdlog message and hands it
 * to the sinks in turn. Each sink formats that message itself through `LineFormatter` and
 * `format_line`. Two process-wide objects hold the shared state under separate mutexes: `Registry`
 * for the outputs and `Repeats` for the counts behind `admit_repeat`. Counts are collected under
 * the `Repeats` lock but written after it is released, so the two locks are not nested.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/duration.hpp"
#include "base/file.hpp"

namespace velmorin::log {

namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// Undoes `to_spdlog` for our four levels, so a sink recovers the level from the spdlog message
// alone.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    default: return Level::Debug;
  }
}

// The record's target travels as spdlog's logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_line(from_spdlog(msg.level),
                            std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            std::string_view(msg.payload.data(), msg.payload.size()), msg.time);
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  // The formatter has no state, so a new one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Keeps one file: when it holds data and the next record would pass the limit, it is deleted
// and begun anew before the record goes in.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LimitedFileSink(std::filesystem::path path, std::uintmax_t limit)
      : path_(std::move(path)), limit_(limit) {}

  // Takes the base class's mutex, which spdlog already holds when it calls `sink_it_`. That is why
  // `sink_it_` restarts the file through `reopen`, which does not lock; calling `open` there would
  // deadlock.
  Result<void> open() {
    std::lock_guard lock(mutex_);
    return reopen(/*truncate=*/false);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The file is null when an earlier restart failed; records are then dropped by this output
    // while the others go on.
    if (!file_) return;
    // With a limit of 40000 and 39950 bytes held, a 50-byte line still fits (40000 is not past the
    // limit) and a 51-byte line restarts the file. The `size_ > 0` test lets a line longer than
    // the whole limit go into an empty file instead of causing a pointless restart.
    if (size_ > 0 && size_ + buf.size() > limit_) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      // Truncating as well covers a failed `remove`, whose error is ignored: the old content goes
      // either way.
      if (!reopen(/*truncate=*/true)) return;
    }
    if (std::fwrite(buf.data(), 1, buf.size(), file_) == buf.size()) size_ += buf.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 public:
  ~LimitedFileSink() override {
    if (file_) std::fclose(file_);
  }

 private:
  Result<void> reopen(bool truncate) {
    int fd = ::open(path_.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) return Error("could not open the log file");
    // A file kept from before is the user's own too.
    struct stat st {};
    // Masking with 07700 strips the group and other bits and keeps the owner's, so 0644 becomes
    // 0600. The mode given to `open` applies only when the file is created. A failure here does
    // not stop logging.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
    // From here the stream owns the descriptor and `fclose` closes both; only when `fdopen` fails
    // must the descriptor be closed by hand.
    file_ = ::fdopen(fd, "a");
    if (!file_) {
      ::close(fd);
      return Error("could not open the log file");
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    // Data kept from an earlier run counts toward the limit. An unreadable size counts as zero.
    size_ = ec ? 0 : size;
    return ok();
  }

  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// `m` guards the other fields and is held while a record goes through all the outputs.
struct Registry {
  std::mutex m;
  std::shared_ptr<spdlog::sinks::sink> out;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> captures;
  bool stdout_on = true;

  Registry() {
    out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<LineFormatter>());
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static destructor that may log
  return *r;
}

// The kinds of repeated warnings seen, each with what is owed of it.
struct Repeats {
  struct Kind {
    std::string target;
    std::string format;
    std::chrono::steady_clock::time_point written;  // its record or count last went out
    std::chrono::steady_clock::time_point seen;
    std::uint64_t owed = 0;  // seen since, not written
  };
  std::mutex m;
  std::vector<Kind> kinds;  // the program's own formats: a handful
  std::atomic<const Clock*> clock{nullptr};
  // Lets `write_due_counts` return without locking when nothing is owed. True means only that some
  // count is waiting, not that it is due yet.
  std::atomic<bool> any_owed{false};

  std::chrono::steady_clock::time_point now() const {
    const Clock* c = clock.load();
    return (c ? *c : Clock::system()).steady();
  }
};

Repeats& repeats() {
  static Repeats* r = new Repeats();
  return *r;
}

// A count line gathered under the `Repeats` lock, to be written once it is released.
struct Owed {
  std::string target;
  std::string message;
};

// Rounds to the nearest tenth of a second, so 5.04 s is reported as 5 s.
std::chrono::nanoseconds tenths(std::chrono::steady_clock::duration d) {
  return std::chrono::round<std::chrono::duration<std::int64_t, std::deci>>(d);
}

// The counts due by now; `m` held.
std::vector<Owed> due_counts(Repeats& rs, std::chrono::steady_clock::time_point now) {
  std::vector<Owed> due;
  bool still = false;
  for (auto& k : rs.kinds) {
    if (k.owed == 0) continue;
    if (now - k.written < kRepeatEvery) {
      still = true;
      continue;
    }
    due.push_back({k.target, fmt::format("{} more like \"{}\" in the last {}", k.owed, k.format,
                                         seconds_text(tenths(now - k.written)))});
    k.written = now;
    k.owed = 0;
  }
  // Recomputed on every pass: stays true only while some kind has a count that is too recent to go
  // out.
  rs.any_owed = still;
  return due;
}

void write_now(Level level, std::string_view target, std::string_view message);

void write_due_counts() {
  auto& rs = repeats();
  if (!rs.any_owed.load()) return;
  std::vector<Owed> due;
  {
    std::lock_guard lock(rs.m);
    due = due_counts(rs, rs.now());
  }
  // Calls `write_now`, not `write`, which would come back here.
  for (const auto& d : due) write_now(Level::Warn, d.target, d.message);
}

}  // namespace

namespace detail {

bool admit_repeat(std::string_view target, std::string_view format) {
  auto& rs = repeats();
  std::vector<Owed> due;
  bool admitted = false;
  {
    std::lock_guard lock(rs.m);
    const auto now = rs.now();
    // A kind is the target together with the unfilled format, so the same warning with other
    // arguments is still a repeat.
    auto it = std::find_if(rs.kinds.begin(), rs.kinds.end(),
                           [&](const Repeats::Kind& k) { return k.target == target && k.format == format; });
    if (it == rs.kinds.end()) {
      rs.kinds.push_back({std::string(target), std::string(format), now, now, 0});
      admitted = true;
    } else if (now - it->seen >= kRepeatEvery) {
      // Quiet long enough: what is owed of the last run goes out, then this one whole.
      due = due_counts(rs, now);
      // Must follow `due_counts`: a fresh `written` time would make this kind's old count look too
      // recent to go out.
      it->written = it->seen = now;
      admitted = true;
    } else {
      // `seen` moves with every repeat, so a steady flood never counts as quiet. With a first
      // warning at 0 s and repeats each second, those at 1 to 4 s are only counted; the one at 5 s
      // makes five owed, and the count goes out at once because 5 s have passed since `written`.
      it->seen = now;
      ++it->owed;
      rs.any_owed = true;
    }
    auto more = due_counts(rs, now);
    due.insert(due.end(), more.begin(), more.end());
  }
  for (const auto& d : due) write_now(Level::Warn, d.target, d.message);
  return admitted;
}

}  // namespace detail

void set_repeat_clock(const Clock* clock) {
  auto& rs = repeats();
  std::lock_guard lock(rs.m);
  rs.clock = clock;
  // Times from one clock cannot be compared with another's, so the kinds go too. The clock is kept
  // by pointer and must outlive its use here.
  rs.kinds.clear();
  rs.any_owed = false;
}

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  // Guards `records` against readers in `Capture`, which cannot reach the base class's protected
  // mutex.
  mutable std::mutex read_m;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(read_m);
    // The message kept here is the text after `shown`, escaped and cut, not the caller's original.
    records.push_back({from_spdlog(msg.level),
                       std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size()), std::move(line)});
  }
  void flush_() override {}
};

bool enabled(Level level) { return level != Level::Debug; }

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

std::optional<std::string> cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
  // split. For "abcéd" (6 bytes) and limit 4, byte 4 is the second half of "é", so the cut moves
  // to 3 and keeps "abc". The mark comes on top of `limit`.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}\u2026[cut from {} bytes]", text.substr(0, end), text.size());
}

namespace {

// The code point and length of a character that reorders or hides text, or breaks a line (the
// line and paragraph separators), from its first bytes; none for any other.
std::optional<std::pair<unsigned, std::size_t>> invisible(unsigned char a, unsigned char b,
                                                          unsigned char c) {
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  if (a == 0xD8 && b == 0x9C) return std::pair{0x061Cu, std::size_t{2}};  // Arabic letter mark
  if ((a & 0xF0) != 0xE0 || !cont(b) || !cont(c)) return std::nullopt;
  // Joins the payload bits of a three-byte sequence: E2 80 8B gives 0x2000 | 0 | 0x0B = 0x200B,
  // the zero-width space.
  const unsigned cp = ((a & 0x0Fu) << 12) | ((b & 0x3Fu) << 6) | (c & 0x3Fu);
  const bool hides = cp == 0x180E ||                   // Mongolian vowel separator
                     (cp >= 0x200B && cp <= 0x200F) ||  // zero widths, LRM, RLM
                     (cp >= 0x2028 && cp <= 0x202E) ||  // separators, embeddings, overrides
                     (cp >= 0x2060 && cp <= 0x206F) ||  // word joiner, invisibles, isolates
                     cp == 0xFEFF;                      // zero-width no-break space
  if (!hides) return std::nullopt;
  return std::pair{cp, std::size_t{3}};
}

}  // namespace

std::string shown(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    auto next = [&](std::size_t k) {
      // Past the end this gives 0, which is no continuation byte, so a sequence broken off at the
      // end is copied as it stands.
      return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0;
    };
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
    else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // After a C2 lead byte the second byte equals the code point: C2 85 is U+0085.
      out += fmt::format("\\u{:04x}", next(1));
      ++i;
    } else if (auto hidden = invisible(c, next(1), next(2))) {
      out += fmt::format("\\u{:04x}", hidden->first);
      // Skips all but one byte of the character; the loop's own step takes the last.
      i += hidden->second - 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Cut last, because escapes lengthen the text: one control byte can become six.
  if (auto whole = cut(out, kMessageLimit)) return std::move(*whole);
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  write_due_counts();  // a count owed goes before what comes after it
  write_now(level, target, message);
}

namespace {

void write_now(Level level, std::string_view target, std::string_view message) {
  // The spdlog message only views this string, so it must live until the last sink has run.
  const std::string text = shown(message);
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  auto& r = registry();
  // The mutex is not recursive, so nothing a sink does under it may log.
  std::lock_guard lock(r.m);  // one order of lines in every output
  if (r.stdout_on) r.out->log(msg);
  if (r.file) {
    r.file->log(msg);
    r.file->flush();
  }
  for (auto& c : r.captures) c->log(msg);
}

}  // namespace

Result<void> open_file(const std::filesystem::path& folder, std::uintmax_t limit) {
  if (!file::make_folder(folder)) return Error("could not create the log folder");
  (void)file::keep_private(folder);
  auto sink = std::make_shared<LimitedFileSink>(folder / "velmorin.log", limit);
  sink->set_formatter(std::make_unique<LineFormatter>());
  // Opened before it is registered: on failure the earlier outputs stay as they were.
  VTRY(sink->open());
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.file = std::move(sink);
  return ok();
}

void close_file() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.file.reset();
}

void set_stdout(bool on) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.stdout_on = on;
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(std::make_unique<LineFormatter>());
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.captures.push_back(sink_);
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  // Compares pointers, so only this capture's own sink is removed; the cast matches the list's
  // element type.
  std::erase(r.captures, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

std::vector<Record> Capture::records() const {
  // Returns a copy made under the lock, since other threads may still be adding records.
  std::lock_guard lock(sink_->read_m);
  return sink_->records;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(sink_->read_m);
  return std::any_of(sink_->records.begin(), sink_->records.end(),
                     [&](const Record& r) { return r.line.find(needle) != std::string::npos; });
}

std::string Capture::text() const {
  std::lock_guard lock(sink_->read_m);
  std::string out;
  for (const auto& r : sink_->records) {
    out += r.line;
    out += '\n';
  }
  return out;
}

}  // namespace velmorin::log
