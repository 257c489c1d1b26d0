// Putting a finished dictation into the application that was in front when it began: the
// clipboard swap, the focus hop, the probe of what has the keyboard, the paste keystroke and
// the delayed restore of the user's own clipboard text; and the plain copy of the bar.
//
// Every paste, copy and restore runs entirely under one guard (the debt below), so they never
// interleave. The guard is taken on the blocking pool or the restore thread, never on the
// main thread: each clipboard step is carried to the main thread while the guard is held, and
// a main thread waiting for the guard would never answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dictation/app.hpp"
#include "os/clipboard.hpp"
#include "os/keystroke.hpp"
#include "platform/field.hpp"
#include "platform/x11/focus.hpp"

namespace velmorin::paste {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::paste";

// The settle after bringing the target forward.
inline constexpr std::chrono::milliseconds kSettle{120};
// The user's text comes back this long after a paste, when nothing wrote since.
inline constexpr std::chrono::milliseconds kRestoreDelay{1200};
// How long a clipboard step waits for the main thread's answer.
inline constexpr std::chrono::milliseconds kMainThreadLimit{2000};
// How long a read waits for the clipboard's owner (another application) to answer.
inline constexpr std::chrono::milliseconds kReadLimit{1000};

struct Timings {
  std::chrono::nanoseconds settle = kSettle;
  std::chrono::nanoseconds restore_delay = kRestoreDelay;
  std::chrono::nanoseconds main_limit = kMainThreadLimit;
  std::chrono::nanoseconds read_limit = kReadLimit;
};

// The sequence's two waits, the settle and the restore's delay (tests hold or skip them).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};

struct Ports {
  // Carries each clipboard step to the thread that owns the clipboard.
  std::shared_ptr<dictation::MainThread> main;
  // Called on that thread only; null when the desktop has none.
  std::shared_ptr<os::Clipboard> clipboard;
  std::shared_ptr<os::Keystroke> keys;
  std::shared_ptr<platform::x11::Focus> focus;
  // Null: the real clock.
  std::shared_ptr<Sleeper> sleeper;
};

// The clipboard-restore guard's fields.
struct Debt {
  // The user's clipboard text that a pending restore must put back.
  std::optional<std::string> owed;
  // The number of the paste that owns that debt.
  std::uint64_t epoch = 0;
  // The clipboard's count of takings by other applications right after that paste wrote: a
  // change since means the user copied something newer, which no restore overwrites.
  std::uint64_t taken = 0;
  friend bool operator==(const Debt&, const Debt&) = default;
};

class Paster final : public dictation::Paste, public std::enable_shared_from_this<Paster> {
 public:
  // One per process: its guard and paste counter are the process's.
  static std::shared_ptr<Paster> create(Ports ports, Timings timings = {});

  // Blocks for at least the settle; run on the blocking pool.
  Result<platform::Field> paste_into(const std::string& text, std::int64_t target) override;
  // Puts `text` on the clipboard and cancels any pending restore.
  Result<void> copy_only(const std::string& text) override;

  // On the clipboard's thread once its loop has ended, before the text we own goes to a
  // clipboard manager: a restore still owed is made now, so that the user's own text, not the
  // last dictation, outlives the program. A paste or restore holding the guard then (waiting for
  // the ended loop) is left alone, since waiting for it here would never end.
  void restore_at_exit();

  // Until every restore thread has ended and the restore delay has passed since the last
  // keystroke (the time the application pasted into is given to take the text).
  void settle(std::chrono::nanoseconds limit) override;

  // A copy of the guard's fields, and the paste counter (tests).
  Debt debt();
  std::uint64_t pastes_numbered() const { return epoch_.load(); }

  Paster(Ports ports, Timings timings);

 private:
  Result<void> reach_clipboard() const;
  // The clipboard's text; nothing when it holds none, or when its owner did not answer in time
  // (then `timed_out`).
  struct Read {
    std::optional<std::string> text;
    bool timed_out = false;
  };
  Result<Read> read_clipboard() const;
  Result<void> write_clipboard(const std::string& text) const;
  std::uint64_t taken_elsewhere() const;
  void sleep(std::chrono::nanoseconds d) const;
  void restore(std::uint64_t n);
  void restore_ended();

  Ports ports_;
  Timings timings_;
  std::mutex guard_;  // the clipboard guard, over `debt_`
  Debt debt_;
  std::atomic<std::uint64_t> epoch_{0};  // the paste counter

  // What `settle` waits for, apart from the guard: a restore thread waits for the guard, and
  // an exit must not.
  std::mutex settle_m_;
  std::condition_variable settled_;
  std::size_t restores_ = 0;  // restore threads not yet ended
  std::chrono::steady_clock::time_point served_until_{};
};

}  // namespace velmorin::paste
