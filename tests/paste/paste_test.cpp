// The paste sequence over fakes of the clipboard, the keystroke, the window manager and the
// accessibility probe; the clipboard's fake lives on a main thread of its own, as GTK's does.

#include <algorithm>
#include <future>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "paste/paste.hpp"
#include "support/fake_ports.hpp"

namespace velmorin::test {
namespace {

using namespace paste;

using namespace std::chrono_literals;
using platform::Field;

// HeldSleeper recognises a restore's wait by this exact duration, so it must differ from the
// settle time the fixture passes. If the two were equal, the settle would count as a restore and
// block the paste.
constexpr auto kRestore = 1200ms;

// Both the test's thread and the fake main thread reach this object, so the text and write count
// are guarded by m_. The flag and the two other counters are atomics because they are touched
// without it.
class FakeClipboard final : public os::Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeMainThread> main) : main_(std::move(main)) {}
  // Calls `done` before returning, with a copy of the text. held() has already released m_ by
  // then, so the callback may use the clipboard again without deadlocking.
  void read_text(UniqueFunction<void(std::optional<std::string>)> done) override {
    check_thread();
    done(held());
  }
  Result<void> write_text(const std::string& text) override {
    check_thread();
    // Fails before anything changes: the previous text stays and the write is not counted. The
    // write-failure cases rely on the user's text still being there.
    if (fail_writes) return Error("the clipboard would not take it");
    std::lock_guard lock(m_);
    text_ = text;
    ++writes_;
    return ok();
  }
  // This count moves only in taken_by_other(). Neither write_text() nor set() changes it, which is
  // how the paster's own writes are told apart from another application's copy.
  std::uint64_t taken_elsewhere() const override { return taken_.load(); }
  void store() override {}

  // Another application takes the clipboard (nullopt: with something that is not text).
  void taken_by_other(std::optional<std::string> content) {
    set(std::move(content));
    // Raised after the text is set, so whoever sees the new count also finds the new text. In the
    // reverse order a restore could see the count and still read the old contents.
    ++taken_;
  }
  // Changes the contents without counting as a takeover, for putting a starting state in place.
  // Use taken_by_other() when the paster should notice the change.
  void set(std::optional<std::string> content) {
    std::lock_guard lock(m_);
    text_ = std::move(content);
  }
  std::optional<std::string> held() const {
    std::lock_guard lock(m_);
    return text_;
  }
  int writes() const {
    std::lock_guard lock(m_);
    return writes_;
  }
  std::atomic<bool> fail_writes{false};
  std::atomic<int> off_main{0};

 private:
  // Counts a call from the wrong thread instead of failing on the spot, because it may run on a
  // restore's thread. The fixture's destructor checks that the total is zero.
  void check_thread() {
    if (!main_->on_main_thread()) ++off_main;
  }
  std::shared_ptr<FakeMainThread> main_;
  mutable std::mutex m_;
  std::optional<std::string> text_;
  int writes_ = 0;
  std::atomic<std::uint64_t> taken_{0};
};

class FakeKeystroke final : public os::Keystroke {
 public:
  explicit FakeKeystroke(std::shared_ptr<FakeClipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  Result<void> open() override {
    if (fail_open) return Error("no display");
    return ok();
  }
  // A refusal applies only to a paste with a target. With target 7 and moved_to 9 the answer is
  // {false, 9} and nothing is recorded; with target 0 and the same moved_to the keystroke is
  // recorded, since it may land anywhere.
  Result<os::Sent> send_paste(std::int64_t target) override {
    if (fail_send) return Error("no key types v");
    if (target != 0 && moved_to != 0) return os::Sent{false, moved_to};
    std::lock_guard lock(m_);
    // Takes the clipboard's lock while holding this one. That cannot deadlock, because
    // FakeClipboard never calls into the keystroke. The marker "<no text>" keeps a keystroke sent
    // over an empty clipboard visible in the list.
    sent_.push_back(clipboard_->held().value_or("<no text>"));
    return os::Sent{};
  }
  // What the clipboard held at each keystroke.
  std::vector<std::string> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  std::atomic<bool> fail_open{false};
  std::atomic<bool> fail_send{false};
  // The application that has taken the keyboard by the keystroke (0: none has).
  std::atomic<std::int64_t> moved_to{0};

 private:
  std::shared_ptr<FakeClipboard> clipboard_;
  mutable std::mutex m_;
  std::vector<std::string> sent_;
};

// A desktop where activation brings the application forward unless it is `stubborn`, at once or,
// as a busy window manager does, only after the front has been read `lag` more times.
class FakeApps final : public os::FrontApps {
 public:
  std::int64_t front_pid() override {
    std::lock_guard lock(m_);
    // With lag 5 the countdown goes 5, 4, 3, 2, 1, 0: the first four reads still give the old
    // front and the fifth already returns the new one. At 0 the branch is skipped, so a front
    // assigned directly by a test stays.
    if (countdown > 0 && --countdown == 0) front = pending;
    return front.load();
  }
  std::optional<os::AppInfo> app(std::int64_t pid) override {
    std::lock_guard lock(m_);
    auto it = apps.find(pid);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }
  os::Activation activate(std::int64_t pid) override {
    // Recorded before any check, so attempts on a missing or stubborn application are listed too.
    activations.push(pid);
    // app() locks m_ itself, so it has to be called before the lock below; std::mutex may not be
    // locked twice by one thread.
    if (!app(pid)) return os::Activation::NotRunning;
    // Answers Sent although the front will not change. The caller can learn that the activation
    // had no effect only by reading the front again.
    if (stubborn) return os::Activation::Sent;
    std::lock_guard lock(m_);
    if (lag == 0) front = pid;
    pending = pid;
    countdown = lag;
    return os::Activation::Sent;
  }
  std::atomic<std::int64_t> front{0};
  std::atomic<bool> stubborn{false};
  int lag = 0;
  // Pid 7 is the usual target and pid 9 the application the fixture puts in front. Any other pid,
  // such as 31 or 44 in the tests, counts as not running unless a test adds it.
  std::map<std::int64_t, os::AppInfo> apps{{7, {"mousepad", "Mousepad"}}, {9, {"chat", "Chat"}}};
  Calls<std::int64_t> activations;

 private:
  std::mutex m_;
  std::int64_t pending = 0;
  int countdown = 0;
};

class FakeProbe final : public os::FocusProbe {
 public:
  // Answers at once and ignores the time limit; a timeout is played by setting ProbeFailed as the
  // answer. The default answer, an editable entry, makes the field Text.
  os::Probed probe(std::int64_t pid, std::chrono::milliseconds) override {
    probed.push(pid);
    std::lock_guard lock(m_);
    return answer;
  }
  void answer_with(os::Probed p) {
    std::lock_guard lock(m_);
    answer = std::move(p);
  }
  Calls<std::int64_t> probed;

 private:
  std::mutex m_;
  os::Probed answer = os::FocusedElement{"entry", true};
};

// The settle passes at once; each restore waits until the test lets that many restores run.
class HeldSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::nanoseconds d) override {
    std::unique_lock lock(m_);
    if (d != kRestore) {
      ++settles_;
      return;
    }
    // Restores are numbered in the order they arrive here, not by paste. Tests that need the two
    // to agree wait for restores_waiting(n) before starting the next paste.
    int me = ++waiting_;
    // One condition variable serves both the held restores and the test waiting for them to
    // arrive, hence notify_all here and in the release methods.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me || open_; });
  }
  // `up_to` is a running total, not a number of further restores: release(1) and then release(2)
  // frees the first restore and then the second.
  void release(int up_to) {
    std::lock_guard lock(m_);
    released_ = up_to;
    cv_.notify_all();
  }
  // Stays open for good, so a restore that arrives later also passes straight through. The
  // fixture's destructor depends on this.
  void open_all() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` restores have started waiting.
  bool restores_waiting(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  // Counts every restore that has started waiting, including those already released; it does not
  // go down again.
  int restores() {
    std::lock_guard lock(m_);
    return waiting_;
  }
  int settles() {
    std::lock_guard lock(m_);
    return settles_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0, released_ = 0, settles_ = 0;
  bool open_ = false;
};

class PasteTest : public ::testing::Test {
 protected:
  PasteTest() {
    clipboard->set("the user's own text");
    // The target, pid 7, starts behind another application, so an ordinary paste has to bring it
    // forward first.
    apps->front = 9;
    Ports ports{main, clipboard, keys, focus, sleeper};
    paster = Paster::create(std::move(ports), Timings{.settle = kSettle, .restore_delay = kRestore,
                                                      .main_limit = 5s, .read_limit = 5s});
  }
  ~PasteTest() override {
    // Must come first: a held restore has no time limit and would keep its thread, and with it the
    // paster, alive. The loop then allows 500 times 5 ms, about 2.5 s, for the count to fall to
    // the fixture's own reference. The off-main count is read last so that it covers those
    // restores too.
    sleeper->open_all();
    for (int i = 0; i < 500 && paster.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(paster.use_count(), 1) << "a restore thread is still running";
    EXPECT_EQ(clipboard->off_main.load(), 0) << "the clipboard was used off the main thread";
  }
  // Lets the first `n` restores run and waits for the line that the n-th logs.
  bool restore_runs(int n, std::string_view line) {
    sleeper->release(n);
    for (int i = 0; i < 1000; ++i) {
      // A restore's thread keeps a reference to the paster, so the line alone does not show that
      // it has finished. With two restores waiting and n = 1 the count may be at most 1 + (2 - 1)
      // = 2: the fixture's reference and the restore still held.
      if (count(line) >= 1 && paster.use_count() <= 1 + (sleeper->restores() - n)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Counts matching records since the fixture was made, each at most once. A line logged by an
  // earlier paste in the same test is included.
  int count(std::string_view needle) const {
    int n = 0;
    for (auto& r : logs.records())
      if (r.line.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Declared first so that it is destroyed last and outlives everything that may log. The order
  // below matters as well: each fake is built from ones declared above it.
  log::Capture logs;
  std::shared_ptr<FakeMainThread> main =
      std::make_shared<FakeMainThread>(std::make_shared<Journal>());
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(main);
  std::shared_ptr<FakeKeystroke> keys = std::make_shared<FakeKeystroke>(clipboard);
  std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  // A stubborn window manager's target never comes: the paste waits for it only briefly here.
  std::shared_ptr<platform::x11::Focus> focus =
      std::make_shared<platform::x11::Focus>(apps, probe, platform::x11::kProbeLimit, 20ms);
  std::shared_ptr<HeldSleeper> sleeper = std::make_shared<HeldSleeper>();
  std::shared_ptr<Paster> paster;
};

// One paste from a given desktop: what it answers, what the clipboard and the debt hold after
// it, what was typed, and what the restore (when one is due) leaves.
struct Case {
  const char* name;
  // kText below repeats this literal and the log lines expect its length, 18 characters. A change
  // here has to be made in all three places.
  std::string text = "Patient is stable.";
  std::optional<std::string> clipboard = "the user's own text";
  std::int64_t target = 7;
  std::int64_t front = 9;
  bool stubborn = false;  // the window manager keeps the other application in front
  bool fail_write = false, fail_open = false, fail_send = false;
  std::int64_t moved_to = 0;  // the application that takes the keyboard just before the keys
  // The answer: a field, or the error's message.
  std::optional<Field> field = std::nullopt;
  // Compared only when `field` is empty; a case that sets `field` expects success.
  std::string error = {};
  std::optional<std::string> after = std::nullopt;  // the clipboard right after the call
  std::vector<std::string> typed = {};              // what the clipboard held at each keystroke
  std::optional<std::string> owed = std::nullopt;
  // The number of the last paste whose clipboard write succeeded. Blank text and a failed write
  // take no number and leave it at 0; a paste that fails after the write has already used 1.
  std::uint64_t epoch = 1;
  std::vector<std::string> lines = {};              // log lines that must appear
  // False means that no restore may even start waiting, which is stricter than the clipboard being
  // left unchanged.
  bool restores = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PasteCase : public PasteTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PasteCase, Runs) {
  const Case& c = GetParam();
  clipboard->set(c.clipboard);
  apps->front = c.front;
  apps->stubborn = c.stubborn;
  clipboard->fail_writes = c.fail_write;
  keys->fail_open = c.fail_open;
  keys->fail_send = c.fail_send;
  keys->moved_to = c.moved_to;

  auto got = paster->paste_into(c.text, c.target);
  if (c.field) {
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, *c.field);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The state right after the call can be checked without a race, because a due restore is still
  // held by the sleeper.
  EXPECT_EQ(clipboard->held(), c.after);
  EXPECT_EQ(keys->sent(), c.typed);
  auto debt = paster->debt();
  EXPECT_EQ(debt.owed, c.owed);
  EXPECT_EQ(debt.epoch, c.epoch);
  EXPECT_EQ(paster->pastes_numbered(), c.epoch);
  for (auto& line : c.lines) EXPECT_EQ(count(line), 1) << line << "\n" << logs.text();

  if (c.restores) {
    ASSERT_TRUE(sleeper->restores_waiting(1));
    ASSERT_TRUE(restore_runs(1, "paste: previous clipboard contents restored")) << logs.text();
    EXPECT_EQ(clipboard->held(), c.clipboard);
    EXPECT_EQ(paster->debt().owed, std::nullopt);
  } else {
    // A restore that should not happen gives nothing to wait for, so a stray thread gets 20 ms to
    // show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleeper->restores(), 0);
  }
}

const std::string kText = "Patient is stable.";

// The cases follow how far a paste got. Ending before the write leaves the user's text in place
// with no debt. Failing after it leaves the dictation on the clipboard and the user's text owed,
// with no restore started. Only a typed paste with something owed starts a restore. Designated
// initializers must keep the order of Case's fields, and names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paste, PasteCase,
    ::testing::Values(
        Case{.name = "into_the_target",
             .field = Field::Text,
             .after = kText,
             .typed = {kText},
             .owed = "the user's own text",
             .lines = {"paste: 18 chars on the clipboard (previous contents: 19 chars of text, "
                       "will be restored), target mousepad (Mousepad, pid 7)",
                       "paste: the keyboard is in Text, sending the keystroke", "paste: keystroke sent"},
             .restores = true},
        Case{.name = "blank_text",
             .text = " \n\t ",
             .field = Field::Text,
             .after = "the user's own text",
             .epoch = 0},
        Case{.name = "clipboard_without_text",
             .clipboard = std::nullopt,
             .field = Field::Text,
             .after = kText,
             .typed = {kText},
             .lines = {"(previous contents: not text or empty, nothing to restore)"}},
        Case{.name = "no_target_and_nothing_in_front",
             .target = 0,
             .front = 0,
             .field = Field::Unknown,
             .after = kText,
             .typed = {kText},
             .owed = "the user's own text",
             .lines = {"focus: no target was recorded, the keystroke goes to whatever is in front",
                       "target nothing (no front application)",
                       "paste: the keyboard is in Unknown, sending the keystroke"},
             .restores = true},
        Case{.name = "no_target_goes_to_the_front",
             .target = 0,
             .front = 9,
             .field = Field::Text,
             .after = kText,
             .typed = {kText},
             .owed = "the user's own text",
             .restores = true},
        Case{.name = "target_gone",
             .target = 31,
             .front = 9,
             .field = std::nullopt,
             .error = "the front application changed (now chat (Chat, pid 9))",
             .after = kText,
             .owed = "the user's own text",
             .lines = {"focus: pid 31 is no longer running",
                       "paste: after the focus hop the front window is chat (Chat, pid 9), not the target"}},
        Case{.name = "front_application_changed",
             .stubborn = true,
             .error = "the front application changed (now chat (Chat, pid 9))",
             .after = kText,
             .owed = "the user's own text",
             .lines = {"paste: after the focus hop the front window is chat (Chat, pid 9), not the target"}},
        Case{.name = "keyboard_taken_before_the_keystroke",
             .moved_to = 9,
             .error = "the front application changed (now chat (Chat, pid 9))",
             .after = kText,
             .owed = "the user's own text",
             .lines = {"paste: at the keystroke the keyboard is in chat (Chat, pid 9), not the target; "
                       "nothing was typed"}},
        Case{.name = "no_target_is_typed_wherever_the_keyboard_is",
             .target = 0,
             .moved_to = 9,
             .field = Field::Text,
             .after = kText,
             .typed = {kText},
             .owed = "the user's own text",
             .restores = true},
        Case{.name = "no_event_source",
             .fail_open = true,
             .error = "could not create a keyboard event source",
             .after = kText,
             .owed = "the user's own text"},
        Case{.name = "keystroke_fails",
             .fail_send = true,
             .error = "could not synthesize Ctrl+V",
             .after = kText,
             .owed = "the user's own text"},
        Case{.name = "clipboard_write_fails",
             .fail_write = true,
             .error = "putting the dictation on the clipboard",
             .after = "the user's own text",
             .epoch = 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PasteTest, ClipboardWriteFailureLeavesAnEarlierDebtAlone) {
  ASSERT_TRUE(paster->paste_into("first", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  // Set only once the first restore is waiting, and cleared again before it is released, because
  // the restore itself has to write to the clipboard.
  clipboard->fail_writes = true;
  auto got = paster->paste_into("second", 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(),
            "putting the dictation on the clipboard: the clipboard would not take it");
  // The debt still carries number 1: the failed write neither took a number nor replaced the owed
  // text.
  EXPECT_EQ(paster->debt(), (Debt{"the user's own text", 1, 0}));
  EXPECT_EQ(paster->pastes_numbered(), 1u);
  clipboard->fail_writes = false;
  // The first paste still owns the debt, so its restore acts.
  ASSERT_TRUE(restore_runs(1, "paste: previous clipboard contents restored"));
  EXPECT_EQ(clipboard->held(), "the user's own text");
}

TEST_F(PasteTest, SecondPasteTakesOverTheOwedTextAndOnlyItsRestoreActs) {
  ASSERT_TRUE(paster->paste_into("first dictation", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  ASSERT_TRUE(paster->paste_into("second", 7));
  ASSERT_TRUE(sleeper->restores_waiting(2));
  // The second paste finds "first dictation", 15 characters, on the clipboard. Reporting 19 shows
  // that it carried over the user's text instead of saving the first dictation as the previous
  // contents.
  EXPECT_EQ(count("(previous contents: 19 chars of text, still owed back from the last paste, "
                  "will be restored)"),
            1);
  EXPECT_EQ(paster->debt(), (Debt{"the user's own text", 2, 0}));
  EXPECT_EQ(keys->sent(), (std::vector<std::string>{"first dictation", "second"}));

  // The first restore belongs to paste 1 while the debt now belongs to paste 2, so it leaves both
  // the clipboard and the debt untouched.
  ASSERT_TRUE(restore_runs(1, "paste: clipboard written since, leaving it alone"));
  EXPECT_EQ(clipboard->held(), "second");
  EXPECT_EQ(paster->debt().owed, "the user's own text");
  ASSERT_TRUE(restore_runs(2, "paste: previous clipboard contents restored"));
  EXPECT_EQ(clipboard->held(), "the user's own text");
  EXPECT_EQ(count("paste: previous clipboard contents restored"), 1);
}

TEST_F(PasteTest, CopyBeforeTheRestoreKeepsTheCopiedText) {
  ASSERT_TRUE(paster->paste_into("dictation", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  ASSERT_TRUE(paster->copy_only("dictation copied"));
  EXPECT_EQ(paster->debt().owed, std::nullopt);
  ASSERT_TRUE(restore_runs(1, "paste: clipboard written since, leaving it alone"));
  EXPECT_EQ(clipboard->held(), "dictation copied");
}

TEST_F(PasteTest, KeystrokeFailureKeepsTheDebtUntilACopy) {
  keys->fail_send = true;
  ASSERT_FALSE(paster->paste_into("dictation", 7));
  keys->fail_send = false;
  // A paste that follows takes the owed text over.
  ASSERT_TRUE(paster->paste_into("next", 7));
  EXPECT_EQ(count("still owed back from the last paste"), 1);
  // The failed paste started no restore, so the restore of "next" is the first to reach the
  // sleeper and is number 1.
  ASSERT_TRUE(restore_runs(1, "paste: previous clipboard contents restored"));
  EXPECT_EQ(clipboard->held(), "the user's own text");

  // A copy in between (the engine's path after a failed paste) drops the debt.
  keys->fail_send = true;
  ASSERT_FALSE(paster->paste_into("again", 7));
  ASSERT_TRUE(paster->copy_only("again"));
  keys->fail_send = false;
  // With no text on the clipboard, a debt that had survived the copy would show up as text still
  // owed. The line about nothing to restore proves it is gone.
  clipboard->set(std::nullopt);
  ASSERT_TRUE(paster->paste_into("last", 7));
  EXPECT_EQ(count("previous contents: not text or empty, nothing to restore"), 1);
  EXPECT_EQ(paster->debt().owed, std::nullopt);
}

TEST_F(PasteTest, FrontApplicationChangedThenCopied) {
  apps->stubborn = true;
  auto got = paster->paste_into("clinical note", 7);
  ASSERT_FALSE(got);
  EXPECT_TRUE(keys->sent().empty());
  // The paste is refused once the front is seen to be wrong, before the probe is asked and before
  // any key is sent.
  EXPECT_TRUE(probe->probed.list().empty());
  ASSERT_TRUE(paster->copy_only("clinical note"));
  EXPECT_EQ(clipboard->held(), "clinical note");
  EXPECT_EQ(paster->debt().owed, std::nullopt);
}

TEST_F(PasteTest, RestoreLeavesANewerCopyOfAnotherApplicationAlone) {
  ASSERT_TRUE(paster->paste_into("dictation", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  clipboard->taken_by_other("copied in the browser");
  ASSERT_TRUE(restore_runs(1, "paste: clipboard written since, leaving it alone"));
  EXPECT_EQ(clipboard->held(), "copied in the browser");
  EXPECT_EQ(paster->debt().owed, std::nullopt);

  // Copied while a restore was still pending: the next paste gives back the newer text.
  ASSERT_TRUE(paster->paste_into("second", 7));
  ASSERT_TRUE(sleeper->restores_waiting(2));
  clipboard->taken_by_other("copied in the mail");
  ASSERT_TRUE(paster->paste_into("third", 7));
  // "copied in the mail" has 18 characters and "copied in the browser" 21, so this line can only
  // come from the third paste and shows that it saved the newer text.
  EXPECT_EQ(count("(previous contents: 18 chars of text, will be restored)"), 1);
  ASSERT_TRUE(sleeper->restores_waiting(3));
  // Releases the second and third restores together. They may run in either order, since only the
  // third matches the debt.
  ASSERT_TRUE(restore_runs(3, "paste: previous clipboard contents restored"));
  EXPECT_EQ(clipboard->held(), "copied in the mail");
}

TEST_F(PasteTest, AnExitBeforeTheRestoreGivesTheUsersTextBackButNeverWaitsForAPaste) {
  // Runs `before` and then the exit restore in a single task on the main thread, so no other
  // clipboard work can run between them. The task captures locals by reference, which holds only
  // because the wait below outlasts it.
  auto at_exit = [this](const std::function<void()>& before) {
    std::promise<void> done;
    (void)main->post([&] {
      before();
      paster->restore_at_exit();
      done.set_value();
    });
    done.get_future().wait();
  };
  ASSERT_TRUE(paster->paste_into("dictation", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  at_exit([] {});
  EXPECT_EQ(clipboard->held(), "the user's own text");
  EXPECT_EQ(paster->debt().owed, std::nullopt);
  ASSERT_TRUE(restore_runs(1, "paste: clipboard written since, leaving it alone"));

  // Another application's newer copy stays.
  ASSERT_TRUE(paster->paste_into("second", 7));
  ASSERT_TRUE(sleeper->restores_waiting(2));
  clipboard->taken_by_other("copied in the browser");
  at_exit([] {});
  EXPECT_EQ(clipboard->held(), "copied in the browser");

  // A paste that holds the guard while it waits for the clipboard's thread keeps it.
  ASSERT_TRUE(paster->paste_into("third", 7));
  ASSERT_TRUE(sleeper->restores_waiting(3));
  std::thread pasting;
  at_exit([&] {
    // Read before the thread starts, so the rise in the count means that the fourth paste has
    // posted its clipboard work. This task occupies the main thread, so that paste stays blocked
    // while it holds the guard; an exit that waited for the guard here would be waiting for
    // itself.
    const int posted = main->posted.load();
    pasting = std::thread([this] { (void)paster->paste_into("fourth", 7); });
    while (main->posted.load() == posted) std::this_thread::sleep_for(1ms);
  });
  // The fourth paste can go on only after at_exit has returned and freed the main thread, so
  // joining inside the task would hang.
  pasting.join();
  EXPECT_EQ(keys->sent().back(), "fourth");
  // The browser's text was saved by the third paste and taken over by the fourth. 4 is the fourth
  // paste's number, as an exit restore takes none, and 1 matches the single taken_by_other call.
  EXPECT_EQ(paster->debt(), (Debt{"copied in the browser", 4, 1}));
}

TEST_F(PasteTest, CopyFailures) {
  clipboard->fail_writes = true;
  auto got = paster->copy_only("text");
  ASSERT_FALSE(got);
  // message() gives only the outermost text; chain() would append the clipboard's own reason after
  // it.
  EXPECT_EQ(got.error().message(), "copying the dictation");

  // A paster without a clipboard can still be created; the error appears at the first copy or
  // paste.
  auto none = Paster::create(Ports{main, nullptr, keys, focus, sleeper});
  auto opened = none->copy_only("text");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "opening the clipboard");
  auto pasted = none->paste_into("text", 7);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message(), "opening the clipboard");
}

TEST_F(PasteTest, ConcurrentPastesAndCopiesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([this, i] {
      if (i % 3 == 2)
        (void)paster->copy_only(fmt::format("copy {}", i));
      else
        (void)paster->paste_into(fmt::format("dictation {}", i), 7);
    });
  for (auto& t : threads) t.join();
  // Each keystroke found its own paste's text on the clipboard.
  auto sent = keys->sent();
  // Threads 2 and 5 copy while 0, 1, 3 and 4 paste, so four keystrokes are due. Interleaving would
  // show up as a "copy" text or as one dictation typed twice.
  ASSERT_EQ(sent.size(), 4u);
  for (auto& s : sent) EXPECT_EQ(s.rfind("dictation ", 0), 0u) << s;
  // std::unique compares neighbours only, so equal texts have to be brought together first.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end());
}

TEST(FieldOf, RoleAndEditableState) {
  struct Row {
    os::FocusedElement element;
    Field field;
  };
  // Text needs both an editable element and a listed role: an entry that is not editable gives
  // None, and so does an editable push button or terminal. Roles are matched with their case, so
  // "Entry" is not "entry".
  const Row rows[] = {
      {{"entry", true}, Field::Text},        {{"password text", true}, Field::Text},
      {{"text", true}, Field::Text},         {{"paragraph", true}, Field::Text},
      {{"combo box", true}, Field::Text},    {{"document web", true}, Field::Text},
      {{"section", true}, Field::Text},      {{"entry", false}, Field::None},
      {{"push button", false}, Field::None}, {{"push button", true}, Field::None},
      {{"terminal", true}, Field::None},     {{"Entry", true}, Field::None},
  };
  for (const auto& r : rows)
    EXPECT_EQ(platform::x11::field_of(r.element), r.field)
        << r.element.role << (r.element.editable ? " editable" : "");
}

TEST(Focus, DescribesAndProbes) {
  auto apps = std::make_shared<FakeApps>();
  // A running application with neither name known; its description shows a question mark for each
  // instead of calling it gone.
  apps->apps[12] = {std::nullopt, std::nullopt};
  auto probe = std::make_shared<FakeProbe>();
  platform::x11::Focus focus(apps, probe);
  EXPECT_EQ(focus.describe_focus(0), "nothing (no front application)");
  EXPECT_EQ(focus.describe_focus(44), "pid 44 (no longer running)");
  EXPECT_EQ(focus.describe_focus(7), "mousepad (Mousepad, pid 7)");
  EXPECT_EQ(focus.describe_focus(12), "? (?, pid 12)");

  log::Capture logs;
  probe->answer_with(os::NothingFocused{});
  EXPECT_EQ(focus.focused_field(7), Field::None);
  EXPECT_TRUE(logs.contains("focus: pid 7 says nothing in it has the keyboard"));
  // A failed probe gives Unknown, while an application that reports no focus gives None. The two
  // must stay apart, because only the second is a real answer.
  probe->answer_with(os::ProbeFailed{"no answer within 250 ms"});
  EXPECT_EQ(focus.focused_field(7), Field::Unknown);
  EXPECT_TRUE(logs.contains("focus: pid 7 would not name its focused element (no answer within 250 ms)"));
  probe->answer_with(os::FocusedElement{"push button", false});
  EXPECT_EQ(focus.focused_field(7), Field::None);
  EXPECT_TRUE(logs.contains("focus: pid 7's focused element is an push button"));
}

// A window manager carries an activation out in its own time: the target is in front once
// `restore_focus` returns, and one that never comes holds the paste up only for the limit.
TEST(Focus, BringingForwardWaitsUntilTheWindowManagerHasDoneIt) {
  auto apps = std::make_shared<FakeApps>();
  apps->front = 9;
  // The front changes on the fifth read after the activation, so restore_focus has to keep reading
  // it; the 10 s limit is only an upper bound.
  apps->lag = 5;
  platform::x11::Focus focus(apps, std::make_shared<FakeProbe>(), platform::x11::kProbeLimit, 10s);
  focus.restore_focus(7);
  EXPECT_EQ(apps->front_pid(), 7);

  // activate() now returns before it sets a new front or countdown, so pid 7 stays in front and
  // the 30 ms limit ends the wait.
  apps->stubborn = true;
  platform::x11::Focus brief(apps, std::make_shared<FakeProbe>(), platform::x11::kProbeLimit, 30ms);
  brief.restore_focus(9);
  EXPECT_EQ(apps->front_pid(), 7);
}

TEST_F(PasteTest, AnExitWaitsForThePendingRestore) {
  ASSERT_TRUE(paster->paste_into("Patient is stable.", 7));
  ASSERT_TRUE(sleeper->restores_waiting(1));
  // A future from std::async joins its thread when destroyed, so an assertion that fails early
  // cannot leave settle() running on a destroyed fixture.
  auto settled = std::async(std::launch::async, [&] { paster->settle(5s); });
  // Still waiting after 100 ms shows that settle() is held up by the pending restore. It must then
  // return soon after the release, with the user's text already back.
  EXPECT_EQ(settled.wait_for(100ms), std::future_status::timeout);
  sleeper->release(1);
  ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(clipboard->held(), std::optional<std::string>("the user's own text"));
}

}  // namespace
}  // namespace velmorin::test
