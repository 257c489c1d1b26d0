// The update flow against a fake updater, with its waits driven by hand.
#include "update/update.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "bridge/router.hpp"
#include "config/file.hpp"
#include "dictation/delivery.hpp"
#include "dictation/state.hpp"
#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::update {
namespace {

using namespace std::chrono_literals;
using selfupdate::Failure;
using selfupdate::Release;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// For literals known to parse: the result is taken without a check.
Version v(const char* text) { return Version::parse(text).take(); }

// The current version is the one Rig gives the app, 0.1.17. The address and the signature are
// fillers here: FakeUpdater reads nothing of a release but its version.
Release release(const char* version, std::optional<std::string> notes = std::nullopt) {
  return Release{v(version), v("0.1.17"), std::move(notes), "https://updates.test/velmorin",
                 "c2lnbmF0dXJl"};
}

// Sleeps that end only when the test moves the clock past them.
class ManualSleeper final : public Sleeper {
 public:
  // Queues a wait with its deadline on the manual clock, then suspends until advance or stop sends
  // on its channel. The lock is dropped before the suspension, since both of those need it to find
  // the wait.
  rt::Task<void> sleep(rt::Duration d) override {
    auto [tx, rx] = rt::oneshot<std::monostate>();
    {
      std::lock_guard lock(m_);
      // A sleep begun after stop would have nobody left to wake it, so it throws instead of
      // queueing.
      if (stopped_) throw std::runtime_error("the test is over");
      // The deadline counts from the clock's time at this moment. A test therefore waits for
      // sleeping() before it calls advance; a sleep queued after the advance would need another
      // one.
      waits_.push_back({clock_.steady() + d, std::move(tx)});
    }
    // Wakes a test blocked in sleeping(), which then counts the waits again.
    cv_.notify_all();
    (void)co_await rx.recv();
    // A wake can come from advance or from stop. Looking at the flag again tells them apart, so a
    // task woken by stop unwinds instead of going on as if its time had come.
    std::lock_guard lock(m_);
    if (stopped_) throw std::runtime_error("the test is over");
  }
  // Ends every task that sleeps now or later, so that none outlives the test.
  void stop() {
    // The waits are moved out under the lock and woken after it is released, because a woken task
    // locks m_ itself on its way out of sleep.
    std::vector<Wait> all;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      all.swap(waits_);
    }
    for (auto& w : all) w.wake.send(std::monostate{});
  }
  // Waits until `n` sleeps are pending.
  bool sleeping(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    // More than `n` pending sleeps count too, and false means the limit, in real time, ran out.
    // Because advance removes a wait before waking it, a sleeping(1) that follows the wake of a
    // lone task can only be met by a new sleep.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
  }
  // Moves the clock first, then takes out the waits that have come due and wakes them outside the
  // lock, for the same reason as stop. Waits not yet due stay queued with their deadlines
  // unchanged.
  void advance(rt::Duration d) {
    clock_.advance(d);
    std::vector<rt::OneshotSender<std::monostate>> due;
    {
      std::lock_guard lock(m_);
      for (auto it = waits_.begin(); it != waits_.end();) {
        // A wait is due at its deadline, not just past it: one of 30 s survives an advance of 29 s
        // and ends with 1 s more.
        if (it->deadline <= clock_.steady()) {
          due.push_back(std::move(it->wake));
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : due) w.send(std::monostate{});
  }

 private:
  struct Wait {
    std::chrono::steady_clock::time_point deadline;
    rt::OneshotSender<std::monostate> wake;
  };
  ManualClock clock_;
  // Guards waits_ and stopped_; cv_ is signalled when a wait is added.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  // Goes from false to true once and is not reset, so a stopped sleeper cannot be used again.
  bool stopped_ = false;
};

// An updater whose answers the test sets beforehand and whose calls it counts afterwards. The
// tests write the public fields without taking the lock, so change them while no check or download
// is using them, for example while the watch task sleeps.
class FakeUpdater final : public selfupdate::Updater {
 public:
  // Gives the queued answers first, one per check, and after that a copy of `standing` as often as
  // it is asked.
  rt::Task<Result<std::optional<Release>>> check() override {
    Result<std::optional<Release>> r = std::optional<Release>{};
    {
      std::lock_guard lock(m);
      if (!answers.empty()) {
        r = std::move(answers.front());
        answers.pop_front();
      } else {
        r = standing;
      }
    }
    // Counted once the answer is chosen, but before the caller has it. A test that waits for this
    // count must still wait for the caller's next step, such as its next sleep, before it looks at
    // the outcome.
    checks.push(1);
    co_return r;
  }
  // The order is what the tests lean on: the call is recorded, then held if a gate is set, then
  // the chunks are reported, and only then does it fail or return the bytes. Waiting for the
  // recorded call thus catches an install in the middle of its download, and a failing download
  // has shown progress first.
  rt::Task<Result<std::string>> download(const Release& r, selfupdate::Progress progress) override {
    downloads.push(r.version.to_string());
    std::optional<rt::Receiver<std::monostate>> hold;
    {
      std::lock_guard lock(m);
      // Takes the gate out, so it holds this one download and the next runs freely.
      hold.swap(gate);
    }
    // The result is ignored because dropping the sender ends the wait as well as sending does; the
    // tests release a download by dropping it.
    if (hold) (void)co_await hold->recv();
    for (const auto& [n, total] : chunks) progress(n, total);
    if (download_error) co_return *download_error;
    co_return std::string("new program");
  }
  // Records version and bytes together, as in "0.1.18:new program", which shows that what download
  // returned is what reached the install. An empty answer means success.
  rt::Task<std::optional<Failure>> install(const Release& r, std::string bytes) override {
    installs.push(r.version.to_string() + ":" + bytes);
    co_return install_failure;
  }
  std::filesystem::path program() const override { return where; }

  // The next download waits until the returned sender goes.
  rt::OneshotSender<std::monostate> hold_download() {
    // Call it before the install starts: download looks for the gate once, right after recording
    // its call.
    auto [tx, rx] = rt::oneshot<std::monostate>();
    std::lock_guard lock(m);
    gate = std::move(rx);
    // The move is written out because `tx` is a structured binding, which a return statement does
    // not move from by itself.
    return std::move(tx);
  }

  std::mutex m;
  std::deque<Result<std::optional<Release>>> answers;  // one per check, then `standing`
  Result<std::optional<Release>> standing = std::optional<Release>{};
  // Sizes of the single chunks, not running totals, each with the total if known: 4 and then 8 of
  // 12 bytes.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks{{4, 12}, {8, 12}};
  std::optional<Error> download_error;
  // Looked at only when the download succeeded, as a failed one does not reach install.
  std::optional<Failure> install_failure;
  std::filesystem::path where = "/opt/velmorin/velmorin-desktop";
  test::Calls<int> checks;
  test::Calls<std::string> downloads;
  test::Calls<std::string> installs;

 private:
  std::optional<rt::Receiver<std::monostate>> gate;
};

class FakePlugin final : public selfupdate::Plugin {
 public:
  // Hands out the same fake on every call, so its answers and counts carry over from one check or
  // install to the next. With `broken` set, no updater can be made at all.
  Result<std::shared_ptr<selfupdate::Updater>> updater() override {
    if (broken) return Error("the update endpoint is not an https address");
    return std::shared_ptr<selfupdate::Updater>(fake);
  }
  std::shared_ptr<FakeUpdater> fake = std::make_shared<FakeUpdater>();
  std::atomic<bool> broken{false};
};

class FakeRestart final : public Restart {
 public:
  // Unlike a real restart it returns on success, so the calling task goes on and the test can look
  // at it. The call is recorded before the failure is decided, so failed attempts count too.
  Result<void> restart(const std::vector<std::string>& args) override {
    calls.push(args);
    if (fail) return Error("exec failed: No such file or directory");
    return ok();
  }
  test::Calls<std::vector<std::string>> calls;
  std::atomic<bool> fail{false};
};

class FakeTray final : public TrayItem {
 public:
  Result<void> set_title(const std::string& title) override {
    titles.push(title);
    return ok();
  }
  test::Calls<std::string> titles;
};

// A whole app wired to fakes, with HOME pointing into a temporary folder. Members are made from
// top to bottom, so HOME is already replaced when the state and the app are created; keep `home`
// and `env` first.
struct Rig {
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  rt::Runtime runtime{2};
  test::FakePorts shell;
  std::shared_ptr<dictation::AppState> state = std::make_shared<dictation::AppState>();
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  std::shared_ptr<FakeRestart> restarter = std::make_shared<FakeRestart>();
  std::shared_ptr<ManualSleeper> sleeper = std::make_shared<ManualSleeper>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  AppHandle app;

  // The default arguments hold one that a restart drops, --dictate, and one that it keeps,
  // --verbose.
  explicit Rig(std::vector<std::string> arguments = {"--dictate", "--verbose"}) {
    auto a = std::make_shared<App>();
    a->state = state;
    a->pages = shell.pages;
    a->main = shell.main;
    a->windows = shell.windows;
    a->plugin = plugin;
    a->restarter = restarter;
    a->sleeper = sleeper;
    a->version = v("0.1.17");
    a->arguments = std::move(arguments);
    app = a;
    adopt_tray_item(*app, tray);
  }
  // Runs before any member is destroyed, so tasks still asleep are ended while the objects they
  // use exist.
  ~Rig() { sleeper->stop(); }
  FakeUpdater& updater() { return *plugin->fake; }

  // Blocks the test's thread until the task ends. A task that waits for the manual clock or for a
  // held download must be spawned instead, because the test could not release it from here.
  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  // The tray's last title, once the main thread has set it.
  std::string tray_title() {
    shell.main->settle();
    auto t = tray->titles.list();
    return t.empty() ? std::string() : t.back();
  }
  std::vector<std::string> progress() const { return shell.pages->payloads(kProgressEvent); }
  // Goes through a real refresh, so it adds one to the updater's checks, and leaves `standing` at
  // this version for later checks.
  void pending(const char* version) {
    updater().standing = std::optional<Release>(release(version));
    (void)run(refresh(app));
  }
};

// Walks the clock through two passes of watch: the first check comes after 30 s, the next after
// 21,600 s more. Only the first may install, and each row changes one condition that allows or
// forbids it.
TEST(Watch, FirstCheckDecidesTheOneAutomaticInstall) {
  struct Case {
    const char* name;
    bool may_install;
    // Only the very version on offer blocks the install: 0.1.18 does, while a dismissed 0.1.16
    // does not.
    std::optional<std::string> dismissed;
    bool busy_at_first_check;
    bool installs;
    bool after_update = false;
  };
  const Case cases[] = {
      {"normal start", true, std::nullopt, false, true},
      {"started at login", false, std::nullopt, false, false},
      {"the version was dismissed", true, "0.1.18", false, false},
      {"an older version was dismissed", true, "0.1.16", false, true},
      {"a dictation is under way", true, std::nullopt, true, false},
      // However the manifest reads, an update cannot restart the program over and over.
      {"restarted by an update", true, std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag among the arguments is how watch learns that an update started this run.
    Rig rig(c.after_update ? std::vector<std::string>{"--verbose", std::string(kUpdatedFlag)}
                           : std::vector<std::string>{"--dictate", "--verbose"});
    rig.state->settings.with([&](config::Settings& s) { s.dismissed_update = c.dismissed; });
    // Here `starting` stands for a dictation under way.
    rig.state->starting.store(c.busy_at_first_check);
    rig.updater().standing = std::optional<Release>(release("0.1.18"));
    rig.runtime.spawn(watch(rig.app, c.may_install));

    ASSERT_TRUE(rig.sleeper->sleeping(1));
    rig.sleeper->advance(29s);
    EXPECT_EQ(rig.updater().checks.size(), 0u);
    rig.sleeper->advance(1s);
    ASSERT_TRUE(rig.updater().checks.wait_for_count(1));
    // Back asleep means the whole pass is over, install and restart included, so the calls can be
    // read below without waiting.
    ASSERT_TRUE(rig.sleeper->sleeping(1));  // parked for the next period
    EXPECT_EQ(rig.tray_title(), "Update to 0.1.18\u2026");

    if (c.installs) {
      EXPECT_THAT(rig.shell.windows->routes.list(), ElementsAre(std::optional<std::string>("update")));
      ASSERT_EQ(rig.restarter->calls.size(), 1u);
      // --dictate is gone, so the new run does not begin a dictation, and the flag is added to
      // stop it installing again by itself.
      EXPECT_THAT(rig.restarter->calls.list()[0], ElementsAre("--verbose", kUpdatedFlag));
      continue;  // the program has restarted
    } else {
      EXPECT_TRUE(rig.shell.windows->routes.list().empty());
      EXPECT_EQ(rig.updater().downloads.size(), 0u);
    }

    // Later passes only check, whatever has changed since.
    rig.state->starting.store(false);
    // The obstacles of the first pass are out of the way now: no dictation runs, and a dismissal
    // of 0.1.18 does not cover 0.1.19. Still nothing may be downloaded.
    rig.updater().standing = std::optional<Release>(release("0.1.19"));
    // One second short of six hours (21,600 s), to pin the period from both sides.
    rig.sleeper->advance(21'599s);
    EXPECT_EQ(rig.updater().checks.size(), 1u);
    rig.sleeper->advance(1s);
    ASSERT_TRUE(rig.updater().checks.wait_for_count(2));
    ASSERT_TRUE(rig.sleeper->sleeping(1));
    EXPECT_EQ(rig.updater().downloads.size(), 0u);
    EXPECT_EQ(rig.tray_title(), "Update to 0.1.19\u2026");
  }
}

TEST(Watch, SweepsUnfinishedUpdatesBesideTheProgramAtStart) {
  Rig rig;
  test::TempDir folder;
  // Set before watch is spawned, since the sweep works in the folder of this path.
  rig.updater().where = folder.path() / "velmorin-desktop";
  test::write_file(rig.updater().where, "program");
  test::write_file(folder.path() / ".velmorin-desktop.update-0a1b2c3d4e5f", "half a program");
  log::Capture logs;
  rig.runtime.spawn(watch(rig.app, true));
  // The sweep comes before the first sleep, so once watch sleeps its result is on disk. The clock
  // has not moved, hence no check yet.
  ASSERT_TRUE(rig.sleeper->sleeping(1));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / ".velmorin-desktop.update-0a1b2c3d4e5f"));
  EXPECT_TRUE(std::filesystem::exists(rig.updater().where));
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::update][INFO] removed an unfinished update: " +
                            (folder.path() / ".velmorin-desktop.update-0a1b2c3d4e5f").string()));
  EXPECT_EQ(rig.updater().checks.size(), 0u);
}

TEST(Install, ARestartedUpdateCarriesTheUpdatedFlagOnce) {
  // The flag is there from the start, as after an earlier update; the restart must pass it on
  // without adding a second.
  Rig rig({"--background", std::string(kUpdatedFlag)});
  rig.pending("0.1.19");
  ASSERT_TRUE(rig.run(install(rig.app)));
  ASSERT_EQ(rig.restarter->calls.size(), 1u);
  EXPECT_THAT(rig.restarter->calls.list()[0], ElementsAre("--background", kUpdatedFlag));
}

TEST(Watch, FailedAutomaticInstallIsLoggedAndShownOnThePage) {
  Rig rig;
  log::Capture logs;
  rig.updater().standing = std::optional<Release>(release("0.1.18"));
  // The reason starts in lower case and has no full stop; the text shown turns it into a sentence,
  // "Request to ... timed out."
  rig.updater().download_error = Error("request to https://updates.test/velmorin failed: timed out");
  rig.runtime.spawn(watch(rig.app, true));
  ASSERT_TRUE(rig.sleeper->sleeping(1));
  rig.sleeper->advance(30s);
  ASSERT_TRUE(rig.updater().downloads.wait_for_count(1));
  // The download is recorded before it fails, so its count alone is too early. The new sleep shows
  // that the failure has been handled.
  ASSERT_TRUE(rig.sleeper->sleeping(1));
  const std::string text =
      "The update could not be installed. Request to https://updates.test/velmorin failed: timed "
      "out.";
  EXPECT_TRUE(logs.contains(
      "[velmorin_desktop_lib::update][WARN] auto-update on launch failed: " + text));
  EXPECT_FALSE(rig.app->pending->installing.load());

  // The page, which saw only progress, is sent to the update view again and reads the failure
  // there, as it does when the window opens later.
  EXPECT_EQ(rig.shell.pages->payloads(bridge::kNavigateEvent),
            std::vector<std::string>{"\"update\""});
  // `error` stays null: it belongs to failed checks, while a failed install is kept in
  // `install_error`.
  EXPECT_EQ(json::compact(status(*rig.app).to_json()),
            R"({"available":true,"version":"0.1.18","current_version":"0.1.17","notes":null,)"
            R"("installing":false,"error":null,"install_error":")" + text + R"("})");

  // A later check that finds the same version keeps it; one that finds another does not.
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(status(*rig.app).install_error, text);
  rig.updater().standing = std::optional<Release>(release("0.1.19"));
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(status(*rig.app).install_error, std::nullopt);

  // The next install starts afresh: nothing of the failure shows while it runs, or after it.
  rig.updater().standing = std::optional<Release>(release("0.1.18"));
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(status(*rig.app).install_error, text);
  rig.updater().download_error.reset();
  auto gate = rig.updater().hold_download();
  // The app is passed as a parameter, not captured. The lambda object is gone at the end of this
  // statement, and captures would go with it, while parameters are copied into the coroutine's own
  // frame.
  rig.runtime.spawn([](AppHandle app) -> rt::Task<void> { (void)co_await install(app); }(rig.app));
  ASSERT_TRUE(rig.updater().downloads.wait_for_count(2));
  EXPECT_TRUE(status(*rig.app).installing);
  EXPECT_EQ(status(*rig.app).install_error, std::nullopt);
  { auto release_it = std::move(gate); }
  ASSERT_TRUE(rig.restarter->calls.wait_for_count(1));
}

TEST(Install, OnlyAnInstallTheProgramStartedKeepsItsFailure) {
  Rig rig;
  rig.pending("0.1.18");
  // Asked for by the page: the page has the answer, and nothing else changes.
  rig.updater().download_error = Error("the update download was refused: 404 Not Found");
  // The failure is the return value here. install stores nothing for the view, unlike
  // install_on_its_own, which nobody waits for on the page.
  ASSERT_FALSE(rig.run(install(rig.app)));
  EXPECT_EQ(status(*rig.app).install_error, std::nullopt);
  EXPECT_TRUE(rig.shell.pages->payloads(bridge::kNavigateEvent).empty());

  // Refused by a guard, the program's own changes nothing either.
  rig.state->starting.store(true);
  EXPECT_EQ(rig.run(install_on_its_own(rig.app)).error().message(), kBusyText);
  rig.state->starting.store(false);
  EXPECT_EQ(status(*rig.app).install_error, std::nullopt);
  EXPECT_TRUE(rig.shell.pages->payloads(bridge::kNavigateEvent).empty());

  // A restart that fails after the install counts as its failure.
  rig.updater().download_error.reset();
  rig.restarter->fail.store(true);
  // Now the download and the install succeed and only the restart fails, which must be kept and
  // shown like any other failure.
  ASSERT_FALSE(rig.run(install_on_its_own(rig.app)));
  EXPECT_EQ(status(*rig.app).install_error,
            "The update was installed, but Velmorin could not restart: exec failed: No such file "
            "or directory. Start it again to finish.");
  EXPECT_EQ(rig.shell.pages->payloads(bridge::kNavigateEvent),
            std::vector<std::string>{"\"update\""});
}

TEST(Install, GuardsRefuseWithTheirTexts) {
  Rig rig;
  // No refresh has run, so there is no pending version to install.
  EXPECT_EQ(rig.run(install(rig.app)).error().message(), kNothingText);

  rig.pending("0.1.18");
  rig.state->starting.store(true);
  EXPECT_EQ(rig.run(install(rig.app)).error().message(), kBusyText);
  rig.state->starting.store(false);

  // A second install while the first downloads.
  auto gate = rig.updater().hold_download();
  rig.runtime.spawn([](AppHandle app) -> rt::Task<void> { (void)co_await install(app); }(rig.app));
  ASSERT_TRUE(rig.updater().downloads.wait_for_count(1));
  // The first install is still held, and the refusal comes before any download, so this call
  // returns at once.
  EXPECT_EQ(rig.run(install(rig.app)).error().message(), kDownloadingText);
  EXPECT_TRUE(status(*rig.app).installing);
  // Checks do not run meanwhile: the pending version is answered as it stands.
  EXPECT_EQ(rig.run(refresh(rig.app)), std::optional<std::string>("0.1.18"));
  // The one check is that of pending(); the refresh above made none.
  EXPECT_EQ(rig.updater().checks.size(), 1u);

  { auto release_it = std::move(gate); }
  ASSERT_TRUE(rig.restarter->calls.wait_for_count(1));
  EXPECT_EQ(rig.updater().downloads.size(), 1u);
  EXPECT_THAT(rig.updater().installs.list(), ElementsAre("0.1.18:new program"));
}

TEST(Install, ReportsProgressPerChunk) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::vector<std::string> events;
  };
  // Chunk sizes are added up as they arrive: 4 and 8 give 4 and 12, and 5, 5 and 1 give 5, 10 and
  // 11. An unknown total is sent as null.
  const Case cases[] = {
      {"with a Content-Length", {{4, 12}, {8, 12}}, {"[4,12]", "[12,12]"}},
      {"without one", {{5, std::nullopt}, {5, std::nullopt}, {1, std::nullopt}},
       {"[5,null]", "[10,null]", "[11,null]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    log::Capture logs;
    rig.pending("0.1.18");
    rig.updater().chunks = c.chunks;
    auto r = rig.run(install(rig.app));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rig.progress(), c.events);
    EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::update][INFO] update downloaded, installing"));
    EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::update][INFO] updated to 0.1.18, restarting"));
  }
}

TEST(Install, FailuresClearTheFlagAndAreExplained) {
  // At most one of the two failures is set per row. `text` is what the caller gets, reworded for a
  // reader; `logged` is the start of the log line, which keeps the reason as it came.
  struct Case {
    const char* name;
    std::optional<Error> download_error;
    std::optional<Failure> install_failure;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"download", Error("the update download was refused: 404 Not Found"), std::nullopt,
       "The update could not be installed. The update download was refused: 404 Not Found.",
       "could not install the update: the update download was refused: 404 Not Found"},
      {"signature", std::nullopt, Failure{Error("the update's signature does not match its file")},
       "The update could not be installed. The update's signature does not match its file.",
       "could not install the update: the update's signature does not match its file"},
      // A reason that is a sentence already is left as it is.
      {"offline", Error("Could not reach updates.test: this computer seems to be offline, or the "
                        "server address is wrong"),
       std::nullopt,
       "The update could not be installed. Could not reach updates.test: this computer seems to "
       "be offline, or the server address is wrong.",
       "could not install the update: Could not reach updates.test"},
      {"a question", std::nullopt, Failure{Error("is the disk full?")},
       "The update could not be installed. Is the disk full?", "could not install the update: is the disk full?"},
      {"permission", std::nullopt,
       Failure{Error("could not create the new program file: Permission denied"), true,
               "/opt/velmorin"},
       "Velmorin could not replace itself in /opt/velmorin. Download the latest version from "
       "https://velmorin.app instead.",
       "could not install the update: could not create the new program file: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    log::Capture logs;
    rig.pending("0.1.18");
    rig.updater().download_error = c.download_error;
    rig.updater().install_failure = c.install_failure;
    auto r = rig.run(install(rig.app));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::update][ERROR] " + c.logged)) << logs.text();
    EXPECT_FALSE(rig.app->pending->installing.load());
    EXPECT_EQ(rig.restarter->calls.size(), 0u);
    EXPECT_TRUE(status(*rig.app).available);  // still offered
  }
}

TEST(Install, RestartWaitsForADictationBegunDuringTheDownload) {
  Rig rig;
  rig.pending("0.1.18");
  auto gate = rig.updater().hold_download();
  auto done = std::make_shared<std::atomic<bool>>(false);
  rig.runtime.spawn([](AppHandle app, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<void> {
    auto r = co_await install(app);
    d->store(r.ok());
  }(rig.app, done));
  // The dictation must begin after the download has: set earlier, the flag would make install
  // refuse with kBusyText.
  ASSERT_TRUE(rig.updater().downloads.wait_for_count(1));
  rig.state->starting.store(true);  // the hotkey goes down mid-download
  { auto release_it = std::move(gate); }
  ASSERT_TRUE(rig.updater().installs.wait_for_count(1));
  // The new program is in place, but the restart waits, looking again at each second of the clock.
  ASSERT_TRUE(rig.sleeper->sleeping(1));
  rig.sleeper->advance(1s);
  // A fresh sleep proves that it looked again and found the dictation still running.
  ASSERT_TRUE(rig.sleeper->sleeping(1));
  EXPECT_EQ(rig.restarter->calls.size(), 0u);

  // The dictation finishes: its delivery takes its turn in the paste order while it transcribes.
  dictation::Turn delivering = dictation::link_turn(*rig.state);
  // The turn is linked before the flag drops, so the dictation is visible in one of the two places
  // throughout.
  rig.state->starting.store(false);
  rig.sleeper->advance(1s);
  // Waits 200 ms of real time for something that must not happen; the pending delivery alone now
  // holds the restart back.
  EXPECT_FALSE(rig.restarter->calls.wait_for_count(1, 200ms));

  // Pasted: the restart goes ahead.
  delivering.done = rt::OneshotSender<std::monostate>{};
  // No step of the clock is needed: the end of the delivery itself lets the restart go.
  ASSERT_TRUE(rig.restarter->calls.wait_for_count(1));
}

TEST(Install, FailedRestartCountsAsAFailedInstall) {
  Rig rig;
  log::Capture logs;
  rig.pending("0.1.18");
  rig.restarter->fail.store(true);
  auto r = rig.run(install(rig.app));
  ASSERT_FALSE(r);
  const std::string text =
      "The update was installed, but Velmorin could not restart: exec failed: No such file or "
      "directory. Start it again to finish.";
  // The text says that the update was installed, as the new file is already in place; only
  // starting it failed.
  EXPECT_EQ(r.error().message(), text);
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::update][ERROR] could not install the update: " + text));
  EXPECT_FALSE(status(*rig.app).installing);

  // Neither checks nor a later install are blocked.
  rig.updater().standing = std::optional<Release>(release("0.1.19"));
  EXPECT_EQ(rig.run(refresh(rig.app)), std::optional<std::string>("0.1.19"));
  rig.restarter->fail.store(false);
  EXPECT_TRUE(rig.run(install(rig.app)));
  // The failed attempt and the later good one, as the fake records both.
  EXPECT_EQ(rig.restarter->calls.size(), 2u);
}

TEST(Refresh, AFailedCheckDropsTheUpdateAndKeepsTheError) {
  Rig rig;
  log::Capture logs;
  rig.pending("0.1.18");
  EXPECT_EQ(rig.tray_title(), "Update to 0.1.18\u2026");

  rig.updater().standing = Error("request to https://updates.test/latest.json failed: Could not resolve host");
  EXPECT_EQ(rig.run(refresh(rig.app)), std::nullopt);
  UpdateView view = status(*rig.app);
  EXPECT_FALSE(view.available);
  // With nothing on offer, `version` falls back to the running one.
  EXPECT_EQ(view.version, "0.1.17");
  // A failed check keeps its message word for word, where a failed install is reworded into a
  // sentence.
  EXPECT_EQ(view.error, "request to https://updates.test/latest.json failed: Could not resolve host");
  EXPECT_EQ(rig.tray_title(), "Check for updates\u2026");
  EXPECT_TRUE(logs.contains(
      "[velmorin_desktop_lib::update][WARN] could not check for updates: request to "
      "https://updates.test/latest.json failed: Could not resolve host"));

  // An updater that cannot be made counts as a failed check; the next good check clears it.
  rig.plugin->broken.store(true);
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(status(*rig.app).error, "the update endpoint is not an https address");
  rig.plugin->broken.store(false);
  rig.updater().standing = std::optional<Release>{};
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(status(*rig.app).error, std::nullopt);
}

TEST(Status, RecordsForThePage) {
  Rig rig;
  (void)rig.run(refresh(rig.app));
  EXPECT_EQ(json::compact(status(*rig.app).to_json()),
            R"({"available":false,"version":"0.1.17","current_version":"0.1.17","notes":null,)"
            R"("installing":false,"error":null,"install_error":null})");
  rig.updater().standing = std::optional<Release>(release("0.2.0-rc.1", "Faster paste.\n\nFixes."));
  (void)rig.run(refresh(rig.app));
  // In these raw strings \n is a backslash and an n, the JSON escape; the notes given above hold
  // real line breaks.
  EXPECT_EQ(json::compact(status(*rig.app).to_json()),
            R"({"available":true,"version":"0.2.0-rc.1","current_version":"0.1.17",)"
            R"("notes":"Faster paste.\n\nFixes.","installing":false,"error":null,)"
            R"("install_error":null})");
}

TEST(Open, RefreshesThenNavigates) {
  Rig rig;
  rig.updater().standing = std::optional<Release>(release("0.1.18"));
  rig.run(open(rig.app));
  EXPECT_EQ(rig.updater().checks.size(), 1u);
  // The payload is JSON, so the route carries its quotes.
  EXPECT_EQ(rig.shell.pages->payloads(bridge::kNavigateEvent),
            std::vector<std::string>{"\"update\""});
}

TEST(Dismiss, RemembersThePendingVersionExactly) {
  Rig rig;
  dismiss(*rig.app);  // nothing pending: nothing remembered
  EXPECT_EQ(rig.state->settings.get().dismissed_update, std::nullopt);

  rig.pending("0.1.18");
  dismiss(*rig.app);
  EXPECT_EQ(rig.state->settings.get().dismissed_update, "0.1.18");
  // Read back from disk, to show that the dismissal would outlast this run.
  auto saved = config::load();
  EXPECT_EQ(saved.dismissed_update, "0.1.18");
  EXPECT_TRUE(dismissed(*rig.app, "0.1.18"));
  // Versions are matched as text. Semantic versioning gives 0.1.18+build the same precedence as
  // 0.1.18, but it is not the version that was dismissed.
  EXPECT_FALSE(dismissed(*rig.app, "0.1.18+build"));
  EXPECT_FALSE(dismissed(*rig.app, "v0.1.18"));
  EXPECT_TRUE(status(*rig.app).available);  // still offered
}

TEST(Tray, RetitledOnlyWhenAnItemIsKept) {
  Rig rig;
  auto later = std::make_shared<FakeTray>();
  // Replaces the item Rig adopted, which gets no titles from here on.
  adopt_tray_item(*rig.app, later);
  retitle_tray(*rig.app, std::string("1.0.0"));
  rig.shell.main->settle();
  EXPECT_TRUE(rig.tray->titles.list().empty());
  EXPECT_THAT(later->titles.list(), ElementsAre("Update to 1.0.0\u2026"));

  adopt_tray_item(*rig.app, nullptr);
  retitle_tray(*rig.app, std::nullopt);  // no item: nothing happens
  rig.shell.main->settle();
  // Still the one title from before.
  EXPECT_EQ(later->titles.size(), 1u);
}

}  // namespace
}  // namespace velmorin::update
