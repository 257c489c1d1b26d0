/*
 * Pastes by putting the text on the clipboard, bringing the target forward and sending the
 * keystroke, then gives the user's own text back from a detached thread. While the program runs,
 * clipboard steps are posted to the main thread and waited for with a limit through a shared
 * answer. What must be given back lives in one debt record, which a later paste can inherit and a
 * copy cancels. A restore pays it only if its paste number and the count of outside copies still
 * match. Restore threads are counted under a second mutex, so an exit can wait for them without
 * the clipboard guard.
 */
#include "paste/paste.hpp"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmorin::paste {

namespace {

// One answer from the main thread, waited for with a limit. The main thread may answer after
// the waiter gave up: the answer is shared, so that is harmless.
template <class T>
class Answer {
 public:
  void give(T v) {
    {
      std::lock_guard lock(m_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    // Decided under the lock, so an answer that comes right at the limit is either returned here
    // or leaves the wait abandoned, never both.
    abandoned_ = !value_;
    return std::move(value_);
  }
  // Whether the waiter has given up (the main thread then leaves the clipboard alone).
  bool abandoned() {
    std::lock_guard lock(m_);
    return abandoned_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

// Counts code points in UTF-8 by skipping continuation bytes (10xxxxxx): "é" is C3 A9, of which
// only C3 counts, giving 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string millis(std::chrono::nanoseconds d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::shared_ptr<Paster> Paster::create(Ports ports, Timings timings) {
  return std::make_shared<Paster>(std::move(ports), timings);
}

Paster::Paster(Ports ports, Timings timings) : ports_(std::move(ports)), timings_(timings) {}

Debt Paster::debt() {
  std::lock_guard lock(guard_);
  return debt_;
}

void Paster::sleep(std::chrono::nanoseconds d) const {
  if (ports_.sleeper)
    ports_.sleeper->sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Must succeed before read_clipboard or write_clipboard runs: both use these ports without
// checking them for null.
Result<void> Paster::reach_clipboard() const {
  if (!ports_.clipboard) return Error("the desktop has no clipboard");
  if (!ports_.main) return Error("there is no main thread to reach the clipboard on");
  return ok();
}

std::uint64_t Paster::taken_elsewhere() const {
  return ports_.clipboard ? ports_.clipboard->taken_elsewhere() : 0;
}

Result<Paster::Read> Paster::read_clipboard() const {
  // Two levels of nothing: no answer within the limit, and an answer that there is no text.
  auto answer = std::make_shared<Answer<std::optional<std::string>>>();
  auto posted = ports_.main->post([clipboard = ports_.clipboard, answer] {
    clipboard->read_text([answer](std::optional<std::string> text) { answer->give(std::move(text)); });
  });
  if (!posted) return std::move(posted).error();
  // An owner that does not answer in time counts as no text, though not as one that has none.
  auto got = answer->wait(timings_.read_limit);
  if (!got) return Read{std::nullopt, true};
  return Read{std::move(*got), false};
}

Result<void> Paster::write_clipboard(const std::string& text) const {
  auto answer = std::make_shared<Answer<Result<void>>>();
  auto posted = ports_.main->post([clipboard = ports_.clipboard, answer, text] {
    // The caller has already reported a failure by then; a write this late would replace the
    // clipboard's contents unexpectedly.
    if (answer->abandoned()) return;
    answer->give(clipboard->write_text(text));
  });
  if (!posted) return std::move(posted).error();
  auto got = answer->wait(timings_.main_limit);
  if (!got)
    return Error(fmt::format("the main thread did not answer within {}", millis(timings_.main_limit)));
  return std::move(*got);
}

Result<platform::Field> Paster::paste_into(const std::string& text, std::int64_t target) {
  if (text::is_blank(text)) return platform::Field::Text;
  auto& focus = *ports_.focus;

  std::unique_lock lock(guard_);
  VTRY_CTX(reach_clipboard(), "opening the clipboard");

  // The user's text to give back later. While a debt is owed the clipboard holds an earlier
  // dictation, and the user's text is the owed one; unless the user has copied since.
  enum class From { Nothing, Clipboard, Owed, NoAnswer } from = From::Nothing;
  std::optional<std::string> prior;
  if (debt_.owed && taken_elsewhere() == debt_.taken) {
    // Copied, not moved: if the write below fails, the earlier paste's restore must still find its
    // debt. Say the user's text is A and two dictations follow within the restore delay: the
    // second finds A owed here, where a read would return the first dictation.
    prior = debt_.owed;
    from = From::Owed;
  } else {
    auto read = VTRY_CTX(read_clipboard(), "opening the clipboard");
    prior = std::move(read.text);
    if (prior)
      from = From::Clipboard;
    else if (read.timed_out)
      from = From::NoAnswer;
  }

  VTRY_CTX(write_clipboard(text), "putting the dictation on the clipboard");

  // Numbered only after the write succeeded, so a failed write never takes the debt from an
  // earlier paste. The first paste is 1.
  const std::uint64_t n = epoch_.fetch_add(1) + 1;
  std::string previous;
  switch (from) {
    case From::Nothing: previous = "not text or empty, nothing to restore"; break;
    case From::NoAnswer:
      previous = fmt::format("the clipboard's owner did not answer within {}, nothing to restore",
                             millis(timings_.read_limit));
      break;
    case From::Clipboard:
      previous = fmt::format("{} chars of text, will be restored", scalar_count(*prior));
      break;
    case From::Owed:
      previous = fmt::format("{} chars of text, still owed back from the last paste, will be restored",
                             scalar_count(*prior));
      break;
  }
  log::info(kTarget, "paste: {} chars on the clipboard (previous contents: {}), target {}",
            scalar_count(text), previous, focus.describe_focus(target));
  const bool restore_later = prior.has_value();
  // From here an early return leaves the debt recorded with no thread to pay it. While no other
  // application takes the clipboard, a later paste carries it on and restore_at_exit pays it.
  debt_.owed = std::move(prior);
  debt_.epoch = n;
  debt_.taken = taken_elsewhere();

  focus.restore_focus(target);
  sleep(timings_.settle);

  const std::int64_t front = focus.capture_focus();
  if (target != 0 && front != target) {
    auto now = focus.describe_focus(front);
    log::warn(kTarget, "paste: after the focus hop the front window is {}, not the target", now);
    // Typing into an application the dictation was not meant for could put it where it must
    // not be seen; the text stays on the clipboard for the user instead.
    return Error(fmt::format("the front application changed (now {})", now));
  }

  const std::int64_t probed = target != 0 ? target : front;
  const auto field = probed != 0 ? focus.focused_field(probed) : platform::Field::Unknown;
  log::info(kTarget, "paste: the keyboard is in {}, sending the keystroke", platform::name(field));

  VTRY_CTX(ports_.keys->open(), "could not create a keyboard event source");
  const auto sent = VTRY_CTX(ports_.keys->send_paste(target), "could not synthesize Ctrl+V");
  if (!sent.sent) {
    // The focus moved after the look above (during the probe, say): the keystroke is checked
    // against the target again in the step that sends it, and nothing went out.
    auto now = focus.describe_focus(sent.front);
    log::warn(kTarget, "paste: at the keystroke the keyboard is in {}, not the target; nothing was typed", now);
    return Error(fmt::format("the front application changed (now {})", now));
  }
  log::info(kTarget, "paste: keystroke sent");
  lock.unlock();

  {
    std::lock_guard settling(settle_m_);
    served_until_ = std::chrono::steady_clock::now() + timings_.restore_delay;
    // Counted before the thread starts, so settle cannot see zero while a restore is still to
    // come.
    if (restore_later) ++restores_;
  }
  if (restore_later) {
    try {
      // The captured shared pointer keeps the Paster alive until the restore ends; it needs an
      // object made through create().
      std::thread([self = shared_from_this(), n] { self->restore(n); }).detach();
    } catch (const std::system_error& e) {
      log::warn(kTarget, "paste: could not restore the clipboard: {}", e.what());
      // No thread will take this off the count; left there, it would hold settle to its full
      // limit.
      restore_ended();
    }
  }
  return field;
}

void Paster::restore_ended() {
  {
    std::lock_guard settling(settle_m_);
    --restores_;
  }
  settled_.notify_all();
}

// One deadline covers both waits. With the default delay, no restore pending and a keystroke 200
// ms ago, a limit of 3000 ms sleeps about 1000 ms, and a limit of 500 ms sleeps 500 ms.
void Paster::settle(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::unique_lock settling(settle_m_);
  settled_.wait_until(settling, deadline, [this] { return restores_ == 0; });
  const auto served = std::min(deadline, served_until_);
  settling.unlock();
  if (const auto now = Clock::now(); served > now) sleep(served - now);
}

void Paster::restore(std::uint64_t n) {
  // Declared before the lock, so destroyed after it: on every return path the guard is free by the
  // time settle is told.
  struct Ended {
    Paster& p;
    ~Ended() { p.restore_ended(); }
  } ended{*this};
  sleep(timings_.restore_delay);
  std::lock_guard lock(guard_);
  auto owed = std::move(debt_.owed);
  debt_.owed.reset();
  // A newer paste may have taken the debt over; it is then put back for that paste's own thread.
  // If thread 1 wakes while the epoch is 2, thread 2 pays.
  if (!owed || debt_.epoch != n) {
    debt_.owed = std::move(owed);
    log::info(kTarget, "paste: clipboard written since, leaving it alone");
    return;
  }
  if (taken_elsewhere() != debt_.taken) {
    // The user copied something newer; the debt ends here.
    log::info(kTarget, "paste: clipboard written since, leaving it alone");
    return;
  }
  auto wrote = reach_clipboard();
  if (wrote) wrote = write_clipboard(*owed);
  if (!wrote) {
    log::warn(kTarget, "paste: could not restore the clipboard: {}", wrote.error().chain());
    return;
  }
  log::info(kTarget, "paste: previous clipboard contents restored");
}

void Paster::restore_at_exit() {
  std::unique_lock lock(guard_, std::try_to_lock);
  if (!lock.owns_lock() || !debt_.owed || !ports_.clipboard) return;
  auto owed = std::move(debt_.owed);
  debt_.owed.reset();
  if (taken_elsewhere() != debt_.taken) return;
  // Called directly, as this already runs on the clipboard's thread and a task posted to its ended
  // loop would not be run.
  if (auto wrote = ports_.clipboard->write_text(*owed); !wrote) {
    log::warn(kTarget, "paste: could not restore the clipboard: {}", wrote.error().chain());
    return;
  }
  log::info(kTarget, "paste: previous clipboard contents restored");
}

Result<void> Paster::copy_only(const std::string& text) {
  std::lock_guard lock(guard_);
  // A restore thread that wakes later finds nothing owed and leaves the copied text alone.
  debt_.owed.reset();
  VTRY_CTX(reach_clipboard(), "opening the clipboard");
  VTRY_CTX(write_clipboard(text), "copying the dictation");
  return ok();
}

}  // namespace velmorin::paste
