/*
 * Exercises the web-app window, a local strip stacked above the site's view, against a fake shell,
 * so no real window or network is needed. Openings and sign-outs run as tasks on the app's
 * runtime, while their window work queues for the main thread, which the test itself plays by
 * draining the shell. Two gates stand in for the sign-in fetch and for timed waits: a test waits
 * until a gate has been asked, then opens it, so races are played in a chosen order. The
 * remembered width and the site's palette are globals, reset before each test, and no task may
 * outlive its test.
 */
#include "webapp/webapp.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "support/fake_os_shell.hpp"
#include "webapp/signing_out_account.hpp"
#include "support/test_app.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;
using webapp::kSite;
using webapp::kStrip;
using webapp::kWindow;
constexpr const char* kBase = "https://app.velmorin.test";

// A value the test hands to a waiting task when it chooses.
template <class T>
struct Gate {
  // Tasks join `waiting` from the runtime while the test thread empties it, so both sides take
  // this lock.
  std::mutex m;
  std::vector<rt::OneshotSender<T>> waiting;
  // Counts the waits begun, not those answered. It is atomic because tests poll it from their own
  // thread.
  std::atomic<int> calls{0};
  rt::Task<std::optional<T>> wait() {
    auto [tx, rx] = rt::oneshot<T>();
    {
      std::lock_guard lock(m);
      // The sender is stored before `calls` goes up, so a test that has seen the count rise knows
      // that open() will reach this waiter.
      waiting.push_back(std::move(tx));
    }
    ++calls;
    co_return co_await rx.recv();
  }
  // Answers those waiting now, each with its own copy of the value. Nothing is kept for later: a
  // wait() that begins after open() blocks until the next open().
  void open(T v) {
    std::vector<rt::OneshotSender<T>> all;
    {
      std::lock_guard lock(m);
      all = std::move(waiting);
    }
    // Sent after the lock is released, so a task woken by its answer can call wait() on the same
    // gate without meeting a held lock.
    for (auto& s : all) s.send(v);
  }
};

struct WebApp : ::testing::Test {
  TestApp t;
  std::shared_ptr<FakeOsShell> shell = std::make_shared<FakeOsShell>();
  // Plays the account side of a sign-out. Its `sign_outs` and `finished` counters let tests tell a
  // sign-out that was asked for from one that has run to its end.
  std::shared_ptr<SigningOutAccount> account = std::make_shared<SigningOutAccount>();
  // The sign-in address and the 6 s limit, both by hand.
  std::shared_ptr<Gate<std::optional<std::string>>> sign_in =
      std::make_shared<Gate<std::optional<std::string>>>();
  std::shared_ptr<Gate<std::monostate>> limit = std::make_shared<Gate<std::monostate>>();
  // Every duration the code asked to wait for, in order. No real time passes for these waits; they
  // end when `limit` is opened.
  std::vector<rt::Duration> limits_asked;
  // Goes up when a fetch ends, whereas `sign_in->calls` goes up when one begins. The gap between
  // the two shows a fetch that is still running.
  std::atomic<int> fetches_finished{0};
  webapp::Handle h;

  void SetUp() override {
    // Both values are globals that survive from one test to the next in the same process. Without
    // the reset, a palette or width left by an earlier test would change what this one sees.
    webapp::WIDTH_BEFORE_NARROWING.replace(std::nullopt);
    webapp::SITE_PALETTE.replace(std::nullopt);
    t.state->settings.with([](config::Settings& s) {
      s.base_url = kBase;
      s.theme = config::Theme::Dark;
    });
    auto host = std::make_shared<webapp::Host>();
    host->app = t.app;
    host->shell = shell;
    host->account = account;
    host->site_data_dir = "/tmp/velmorin-webapp-test-site";
    host->icon_png = {0x89, 'P', 'N', 'G'};
    // A coroutine lambda reads its captures through the closure, not from its own frame, so the
    // function stored in the host has to live as long as the running task. TearDown waits for the
    // tasks before the fixture goes.
    host->sign_in = [gate = sign_in, this](std::optional<std::string>)
        -> rt::Task<std::optional<std::string>> {
      auto got = co_await gate->wait();
      ++fetches_finished;
      // The gate wraps its value in one more optional: the outer one is empty if the sender went
      // away unanswered, the inner one if the test chose to give no address. Both come out as no
      // address.
      co_return got ? *got : std::nullopt;
    };
    host->wait = [gate = limit, this](rt::Duration d) -> rt::Task<void> {
      // Recorded before the gate is joined, so once `limit->calls` has gone up the test can read
      // the vector and find this entry in it.
      limits_asked.push_back(d);
      co_await gate->wait();
    };
    h = host;
    account->host = h;
    // Events a test raises through the shell reach the window code by this handler. Without it a
    // resize or scale change would lay nothing out.
    shell->set_window_handler([this](os::WindowEvent& e) { webapp::on_window_event(h, e); });
  }
  void TearDown() override {
    // No task of this test may outlive it: each holds the host until it has ended, and a later
    // test must not meet its work on the main thread or in the window's globals.
    bool settled = until([&] {
      // Opened again on every pass, because a task may reach a gate only after an earlier opening
      // has already answered everyone there.
      sign_in->open(std::nullopt);
      limit->open(std::monostate{});
      // A count of 1 means that only the fixture's own handle is left, so no task still holds the
      // host.
      return h.use_count() == 1;
    });
    EXPECT_TRUE(settled) << "a task of the web-app window is still running";
  }

  // These three look the object up afresh at each call. The window's is null once the window is
  // gone, which tests use as their sign that it was let go.
  FakeOsWindow* window() { return shell->fake_window(kWindow); }
  FakeOsWebView* strip() { return shell->fake_webview(kStrip); }
  FakeOsWebView* site() { return shell->fake_webview(kSite); }
  // ASSERT_TRUE returns from this helper alone, so after a failed build the test is marked as
  // failed but its body goes on.
  void build() { ASSERT_TRUE(webapp::open(h)); }

  // Starts an opening on the runtime; `finish` drains the main thread until it answers.
  struct Pending {
    rt::Receiver<bool> rx;
  };
  // Returns at once with the receiving end; the opening runs on the runtime and cannot finish its
  // window work until someone drains the shell. Call finish() for the answer, after opening
  // whichever gate the opening waits at.
  Pending start(std::optional<std::string> page) {
    auto [tx, rx] = rt::oneshot<bool>();
    // Everything is passed as a parameter because parameters are copied into the coroutine's
    // frame. This lambda is destroyed when start() returns, so captures would be gone while the
    // task still ran.
    auto task = [](webapp::Handle handle, std::optional<std::string> at,
                   rt::OneshotSender<bool> out) -> rt::Task<void> {
      auto job = webapp::open_signed_in(handle, std::move(at));
      out.send(co_await std::move(job));
    };
    t.app->rt().spawn(task(h, std::move(page), std::move(tx)));
    return Pending{std::move(rx)};
  }
  // Polls up to 5000 times with a sleep of 1 ms between, so it gives up after at least five
  // seconds and returns false.
  template <class P>
  bool until(P pred) {
    for (int i = 0; i < 5000; ++i) {
      // Drained before each check: the tasks hand their window work to the main thread, and a
      // predicate that waits for its result would otherwise never come true.
      shell->drain();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Three outcomes: true, false, or empty if no answer came before until() gave up. Comparing with
  // `true` or `false` therefore fails on a hang too.
  std::optional<bool> finish(Pending& p) {
    std::optional<bool> out;
    until([&] {
      if (auto v = p.rx.try_recv()) out = *v;
      return out.has_value();
    });
    return out;
  }
};

TEST_F(WebApp, BuildsTheWindowHiddenWithTheStripAboveTheSite) {
  // Replaces the dark theme from SetUp, so that the title bar has to follow the desktop and the
  // strip's seed has to carry the matchMedia expression instead of a fixed word.
  t.state->settings.with([](config::Settings& s) { s.theme = config::Theme::System; });
  auto built = webapp::build(h, "https://app.velmorin.test/dictations");
  ASSERT_TRUE(built) << built.error().chain();
  auto* w = window();
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->options.title, "Velmorin");
  EXPECT_EQ(w->options.inner_size, (os::LogicalSize{1280, 860}));
  EXPECT_EQ(w->options.min_size, (os::LogicalSize{280, 600}));
  EXPECT_TRUE(w->options.resizable);
  EXPECT_EQ(w->background, webapp::kLightBar);  // "system" on a light desktop

  EXPECT_EQ(strip()->committed, "velmorin://localhost/strip.html");
  EXPECT_FALSE(strip()->options.focus);
  EXPECT_EQ(strip()->options.kind, os::ViewKind::Local);
  EXPECT_EQ(strip()->options.bounds, (os::Bounds{0, 0, 1280, 40}));
  EXPECT_EQ(strip()->options.init_scripts,
            std::vector<std::string>{
                "window.__velmorinSeed = { restoresNext: false, theme: (matchMedia('(prefers-color-"
                "scheme: dark)').matches ? 'dark' : 'light'), controls: false };"});

  EXPECT_EQ(site()->committed, "https://app.velmorin.test/dictations");
  EXPECT_EQ(site()->options.kind, os::ViewKind::Site);
  EXPECT_TRUE(site()->options.focus);
  EXPECT_EQ(site()->options.data_dir, "/tmp/velmorin-webapp-test-site");
  // The strip takes the top 40 of the height and the site the rest: 860 - 40 = 820.
  EXPECT_EQ(site()->options.bounds, (os::Bounds{0, 40, 1280, 820}));
  ASSERT_EQ(site()->options.init_scripts.size(), 1u);
  const auto& init = site()->options.init_scripts[0];
  // The unforced form, which leaves a theme already saved in the site's localStorage in place.
  auto theme_at = init.find(webapp::script(config::Theme::System, false));
  auto signout_at = init.find("window.__velmorinSignOut = true");
  auto watcher_at = init.find("window.__velmorinTheme = true");
  // The theme script has to come first in the combined script, ahead of both watchers.
  EXPECT_EQ(theme_at, 0u);
  EXPECT_LT(theme_at, signout_at);
  EXPECT_LT(signout_at, watcher_at);
  // find() gives npos, the largest value, for a missing piece, so the two comparisons above could
  // pass with the last piece absent. Ruling out npos here proves that all three are present and in
  // order.
  EXPECT_NE(watcher_at, std::string::npos);
  // The watchers ask at the host only the site's document knows, never at the one anyone can.
  EXPECT_EQ(init.find("velmorin-desktop://window/"), std::string::npos);
  EXPECT_NE(init.find("'velmorin-desktop://" + webapp::ask_host() + "/' + 'signed-out'"),
            std::string::npos);
  EXPECT_NE(init.find("'velmorin-desktop://" + webapp::ask_host() + "/theme/' + p"),
            std::string::npos);
  EXPECT_EQ(webapp::ask_host().size(), 32u);
}

TEST_F(WebApp, OpenShowsAndLaysOutAndFailsOnABadAddressOrBuild) {
  build();
  EXPECT_TRUE(window()->visible);
  EXPECT_TRUE(window()->focused);
  EXPECT_EQ(site()->committed, std::string(kBase));

  // Relayout on a resize and a scale change of this window only.
  window()->size = {900, 700};
  os::WindowEvent resized{"webapp", os::WindowEventKind::Resized};
  shell->window_event(resized);
  EXPECT_EQ(site()->options.bounds, (os::Bounds{0, 40, 900, 660}));
  window()->scale = 2;  // the same physical size at twice the scale
  // 900 x 700 physical at scale 2 is 450 x 350 logical. Layout works in logical units, so the
  // strip keeps its height of 40 and the site gets 350 - 40 = 310.
  window()->size = {450, 350};
  os::WindowEvent scaled{"webapp", os::WindowEventKind::ScaleChanged};
  shell->window_event(scaled);
  EXPECT_EQ(strip()->options.bounds, (os::Bounds{0, 0, 450, 40}));
  EXPECT_EQ(site()->options.bounds, (os::Bounds{0, 40, 450, 310}));

  // Closing only hides it, with its pages.
  ASSERT_TRUE(window()->request_close());
  ASSERT_NE(window(), nullptr);
  EXPECT_FALSE(window()->visible);

  (void)window()->destroy();
  log::Capture logs;
  t.state->settings.with([](config::Settings& s) { s.base_url = "not a url"; });
  EXPECT_FALSE(webapp::open(h));
  EXPECT_TRUE(logs.contains("could not open the Velmorin window: not a url is not a valid address"));
  // A good address again, so that the next failure can come only from creating the window.
  t.state->settings.with([](config::Settings& s) { s.base_url = kBase; });
  shell->fail_create = true;
  EXPECT_FALSE(webapp::open(h));
  EXPECT_TRUE(logs.contains("creating the Velmorin window"));
}

// Each case is a run of steps on one window, where a later step depends on the width and the
// remembered value left by the one before.
TEST_F(WebApp, ToggleWidthNarrowsAndRestoresKeepingTheTopLeftCorner) {
  struct Step {
    double width_before;  // set by hand before the ask (0: as left by the last step)
    double width_after;
    // What WIDTH_BEFORE_NARROWING holds afterwards: the width to go back to while narrowed, empty
    // once restored.
    std::optional<double> remembered;
    bool told_narrow;
  };
  struct Case {
    const char* name;
    double scale;
    std::vector<Step> steps;
  };
  // In the second case 800 narrows to 400 and remembers 800; widening by hand to 600 makes the
  // next ask narrow again and remember 600, so the last one restores 600, not 800. At 350 with
  // nothing remembered the ask widens to the default 1280. The scale 2 case expects the same
  // logical widths as scale 1.
  const std::vector<Case> cases = {
      {"1280 narrows, then back", 1, {{1280, 400, 1280, true}, {0, 1280, std::nullopt, false}}},
      {"hand-widened 600 narrows again", 1,
       {{800, 400, 800, true}, {600, 400, 600, true}, {0, 600, std::nullopt, false}}},
      {"350 with nothing remembered", 1, {{350, 1280, std::nullopt, false}}},
      {"scale factor 2", 2, {{1280, 400, 1280, true}, {0, 1280, std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The remembered width is global and outlives the window, so a fresh window alone would not
    // give each case a clean start.
    webapp::WIDTH_BEFORE_NARROWING.replace(std::nullopt);
    if (window()) (void)window()->destroy();
    build();
    auto* w = window();
    w->scale = c.scale;
    w->position = {120, 64};
    for (const auto& s : c.steps) {
      if (s.width_before > 0) w->size = {s.width_before, 700};
      // Emptied so that the size check below proves that one ask tells the strip exactly once.
      strip()->scripts.clear();
      // The ask is a navigation that is always cancelled here: the strip's page stays where it is
      // and the address serves only as a message.
      ASSERT_EQ(shell->navigate_request("webapp-strip", "velmorin-desktop://window/width"),
                os::NavigationDecision::Cancel);
      shell->drain();
      EXPECT_EQ(w->size, (os::LogicalSize{s.width_after, 700}));
      EXPECT_EQ(w->position, (os::LogicalPoint{120, 64}));
      EXPECT_EQ(webapp::WIDTH_BEFORE_NARROWING.get(), s.remembered);
      EXPECT_EQ(site()->options.bounds, (os::Bounds{0, 40, s.width_after, 660}));
      ASSERT_EQ(strip()->scripts.size(), 1u);
      EXPECT_EQ(strip()->scripts[0], s.told_narrow ? "window.__velmorinWidth && window.__velmorinWidth(true);"
                                                   : "window.__velmorinWidth && window.__velmorinWidth(false);");
    }
  }
}

// The cases share one window and run in order: the second `maximize` undoes the first, and `close`
// comes after the checks that need the window's earlier state.
TEST_F(WebApp, StripRuleActsOnItsFiveAsksByPathAlone) {
  build();
  struct Case {
    std::string url;
    os::NavigationDecision decision;
    std::function<void()> check;
  };
  // Stays valid through all the cases, because `close` only hides the window.
  auto* w = window();
  log::Capture logs;
  // The host part is ignored, so `anything/settings` works, but the scheme is not: the https
  // address with the same path loads as an ordinary page. An unknown path is cancelled with a
  // warning and does nothing else.
  const std::vector<Case> cases = {
      {"velmorin-desktop://anything/settings", os::NavigationDecision::Cancel,
       [&] { EXPECT_EQ(t.shell.windows->routes.list().back(), "settings"); }},
      {"velmorin-desktop://window/minimize", os::NavigationDecision::Cancel,
       [&] { EXPECT_TRUE(w->minimized); }},
      {"velmorin-desktop://window/maximize", os::NavigationDecision::Cancel,
       [&] { EXPECT_TRUE(w->maximized); }},
      {"velmorin-desktop://window/maximize", os::NavigationDecision::Cancel,
       [&] { EXPECT_FALSE(w->maximized); }},
      {"velmorin-desktop://window/close", os::NavigationDecision::Cancel, [&] {
         EXPECT_FALSE(w->visible);
         EXPECT_TRUE(w->alive());
       }},
      {"velmorin-desktop://window/reload", os::NavigationDecision::Cancel,
       [&] { EXPECT_TRUE(logs.contains("the strip asked for /reload, which is not a thing")); }},
      {"velmorin://localhost/strip.html", os::NavigationDecision::Allow, [] {}},
      {"https://elsewhere.test/settings", os::NavigationDecision::Allow, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shell->navigate_request("webapp-strip", c.url), c.decision);
    shell->drain();
    c.check();
  }
  // One route in total, so the https address ending in `/settings` did not open the settings a
  // second time.
  EXPECT_EQ(t.shell.windows->routes.size(), 1u);
}

TEST_F(WebApp, SiteRuleActsOnThemeAndSignOutAndLetsTheRestThrough) {
  struct Case {
    std::string url;
    os::NavigationDecision decision;
    std::optional<std::string> palette;  // SITE_PALETTE after
    int sign_outs;                       // local sign-outs after
    std::string warning;
  };
  // The real host is used to ask, yet the warning expected for `/theme/blue` shows `window` in its
  // place, so the host that only the site's document knows stays out of the log.
  const std::string ask = "velmorin-desktop://" + webapp::ask_host();
  // The ask host must match in full: one extra letter is refused like any stranger's. A sign-out
  // address is told by its exact path on whatever site, so `other.test/users/sign_out` counts
  // while `/users/sign_out/x` does not.
  const std::vector<Case> cases = {
      {ask + "/theme/light", os::NavigationDecision::Cancel, "light", 0, ""},
      {ask + "/theme/dark", os::NavigationDecision::Cancel, "dark", 0, ""},
      {ask + "/theme/blue", os::NavigationDecision::Cancel, std::nullopt, 0,
       "the Velmorin page asked for velmorin-desktop://window/theme/blue, which is not a thing"},
      // Without the host only the site's own document knows: refused, whatever the ask.
      {"velmorin-desktop://window/theme/light", os::NavigationDecision::Cancel, std::nullopt, 0,
       "something inside the Velmorin page asked for velmorin-desktop://window/theme/light, "
       "which only the page itself may"},
      {"velmorin-desktop://window/signed-out", os::NavigationDecision::Cancel, std::nullopt, 0,
       "something inside the Velmorin page asked for velmorin-desktop://window/signed-out"},
      {"velmorin-desktop://" + webapp::ask_host() + "x/signed-out", os::NavigationDecision::Cancel,
       std::nullopt, 0, "something inside the Velmorin page asked for"},
      {"https://app.velmorin.test/dictations", os::NavigationDecision::Allow, std::nullopt, 0, ""},
      {"https://app.velmorin.test/users/sign_out/x", os::NavigationDecision::Allow, std::nullopt, 0,
       ""},
      {"https://other.test/users/sign_out", os::NavigationDecision::Allow, std::nullopt, 1, ""},
      {ask + "/signed-out", os::NavigationDecision::Cancel, std::nullopt, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    webapp::SITE_PALETTE.replace(std::nullopt);
    account->sign_outs = 0;
    account->finished = 0;
    // Every case gets a new window and strip, so `scripts.back()` below cannot be a message left
    // by the case before.
    webapp::forget(h);
    build();
    log::set_repeat_clock(nullptr);  // each case's warning is the first of its kind
    log::Capture logs;
    EXPECT_EQ(shell->navigate_request("webapp-site", c.url), c.decision);
    shell->drain();
    EXPECT_EQ(webapp::SITE_PALETTE.get(), c.palette);
    // The sign-out runs as a task, so draining once is not enough: it has to be waited for before
    // the counts are compared.
    if (c.sign_outs > 0) {
      EXPECT_TRUE(until([&] { return account->finished == c.sign_outs; }));
    }
    EXPECT_EQ(account->sign_outs, c.sign_outs);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
    }
    // A palette reported by the site has two effects besides the stored value: the strip is told,
    // and the native title bar is repainted.
    if (c.palette) {
      EXPECT_EQ(strip()->scripts.back(),
                "window.__velmorinTheme && window.__velmorinTheme('" + *c.palette + "');");
      EXPECT_EQ(window()->background,
                *c.palette == "light" ? webapp::kLightBar : webapp::kDarkBar);
    }
  }
}

// The site's main frame shows the site's pages only: another web page goes to the browser
// (known once its answer comes, the one point where the page is told from its frames), and the
// program's own pages never open in it, in a frame neither.
TEST_F(WebApp, TheSitesPageStaysOnTheSiteAndTheProgramsOwnPagesNeverOpen) {
  using D = os::NavigationDecision;
  struct Case {
    std::string url;
    // True when the address is judged at its answer as the main page's, false when it is judged at
    // the request, where a frame looks the same.
    bool page_answer;
    D decision;
  };
  // Two origins count as the site's: the configured base and the one the view was built at.
  // Scheme, host and port must all match, with 443 taken as the https default, so http, port 8443
  // and a host that merely begins with the site's name go to the browser. The program's own
  // schemes are refused in either letter case.
  const std::vector<Case> cases = {
      {"https://app.velmorin.test/dictations", true, D::Allow},
      {"https://app.velmorin.test:443/dictations?x=1", true, D::Allow},
      {"https://sso.velmorin.test/start?code=1", true, D::Allow},  // where the view was built
      {"http://app.velmorin.test/dictations", true, D::Browser},
      {"https://app.velmorin.test:8443/dictations", true, D::Browser},
      {"https://elsewhere.test/page", true, D::Browser},
      {"https://app.velmorin.test.elsewhere.test/", true, D::Browser},
      // The site's own sign-out is answered wherever it is, so that it reaches the service.
      {"https://auth.velmorin.test/users/sign_out", true, D::Allow},
      {"about:blank", true, D::Allow},
      // Before the answer a frame cannot be told from the page: another site's frame loads.
      {"https://elsewhere.test/embed", false, D::Allow},
      {"velmorin://localhost/index.html", false, D::Cancel},
      {"VELMORIN://localhost/overlay.html", false, D::Cancel},
      {"velmorin-ipc://localhost/invoke", false, D::Cancel},
  };
  ASSERT_TRUE(webapp::build(h, "https://sso.velmorin.test/start?code=1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log::set_repeat_clock(nullptr);
    log::Capture logs;
    EXPECT_EQ(shell->navigate_request("webapp-site", c.url, c.page_answer), c.decision);
    if (c.decision == D::Cancel) {
      EXPECT_TRUE(logs.contains("the Velmorin page tried to open a ")) << logs.text();
    }
  }
  shell->drain();
  // The sign-out address in the list was passed as the main page's answer. The same path asked for
  // without `page_answer` starts a local sign-out in other tests; seen as an answer it must not
  // start one again.
  EXPECT_EQ(account->sign_outs, 0);
}

// A page asking again and again leaves the start of the log where it is: one line, then counts.
TEST_F(WebApp, ThePageAskingAgainAndAgainIsWrittenOnce) {
  build();
  // Lines of the same kinds written by earlier tests in this process would otherwise count as the
  // first ones, and these would be held back.
  log::set_repeat_clock(nullptr);
  log::Capture logs;
  // Every address differs by its number, so repeats have to be recognised by the kind of warning
  // and not by the whole text. Three kinds asked 100 times each must leave 3 records, not 300.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(shell->navigate_request("webapp-site", "velmorin-desktop://window/signed-out?" +
                                                         std::string(400, 'q') + std::to_string(i)),
              os::NavigationDecision::Cancel);
    EXPECT_EQ(shell->navigate_request("webapp-site", "velmorin-desktop://" + webapp::ask_host() +
                                                         "/theme/" + std::to_string(i)),
              os::NavigationDecision::Cancel);
    EXPECT_EQ(shell->navigate_request("webapp-site", "velmorin://localhost/" + std::to_string(i)),
              os::NavigationDecision::Cancel);
  }
  EXPECT_EQ(logs.records().size(), 3u) << logs.text();
}

TEST_F(WebApp, ASignOutSeenByThePathAndByTheWatcherActsOnce) {
  build();
  // Shares ownership of the view, so that `view->cleared` can still be read after the window has
  // been destroyed.
  auto keep = shell->webview(kSite);  // outlives the window
  auto* view = site();
  // The site's link and, from the same page, the watcher's report.
  EXPECT_EQ(shell->navigate_request("webapp-site", "https://app.velmorin.test/users/sign_out"),
            os::NavigationDecision::Allow);
  EXPECT_EQ(shell->navigate_request("webapp-site",
                                    "velmorin-desktop://" + webapp::ask_host() + "/signed-out"),
            os::NavigationDecision::Cancel);
  ASSERT_TRUE(until([&] { return account->finished == 1; }));
  EXPECT_EQ(account->sign_outs, 1);
  // The link's request is still on its way: the account's sign-out leaves the window hidden
  // until the grace passes.
  ASSERT_NE(window(), nullptr);
  EXPECT_FALSE(window()->visible);
  // The site's data is not cleared yet either: clearing it now could take away the session that
  // the request on its way needs.
  EXPECT_EQ(view->cleared, 0);
  ASSERT_TRUE(until([&] { return limit->calls == 1; }));
  EXPECT_EQ(limits_asked, std::vector<rt::Duration>{webapp::kSignOutGrace});
  limit->open(std::monostate{});
  ASSERT_TRUE(until([&] { return window() == nullptr; }));
  EXPECT_EQ(view->cleared, 1);
  EXPECT_EQ(account->sign_outs, 1);

  // The watcher alone (the request has gone already): the account's sign-out lets it go.
  build();
  EXPECT_EQ(shell->navigate_request("webapp-site",
                                    "velmorin-desktop://" + webapp::ask_host() + "/signed-out"),
            os::NavigationDecision::Cancel);
  ASSERT_TRUE(until([&] { return account->finished == 2; }));
  // Checked without waiting: no link's request is under way this time, so the window must be gone
  // by the time the account's sign-out has finished.
  EXPECT_EQ(window(), nullptr);
  EXPECT_EQ(account->sign_outs, 2);
  // The next opening builds afresh.
  build();
  EXPECT_TRUE(site()->alive());
  EXPECT_EQ(site()->cleared, 0);
}

// Guards against a grace that looks the window up by its label alone when it ends: it would then
// destroy the newer window that has taken the same label.
TEST_F(WebApp, AGraceEndsOnlyTheWindowItWasFor) {
  // The site signs out; before the grace passes the window is forgotten and built anew.
  build();
  EXPECT_EQ(shell->navigate_request("webapp-site", "https://app.velmorin.test/users/sign_out"),
            os::NavigationDecision::Allow);
  // Waits for the grace to have begun as well, so that the old window is forgotten while its grace
  // is still pending.
  ASSERT_TRUE(until([&] { return account->finished == 1 && limit->calls == 1; }));
  webapp::forget(h);
  build();
  limit->open(std::monostate{});
  ASSERT_TRUE(until([&] { return h.use_count() == 1; }));  // the grace's task has ended
  ASSERT_NE(window(), nullptr);
  EXPECT_TRUE(window()->visible);
  // With no grace of its own, the new window goes as soon as it is let go.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto task = [](webapp::Handle host, std::shared_ptr<std::atomic<bool>> out) -> rt::Task<void> {
    auto go = webapp::let_go(std::move(host));
    co_await std::move(go);
    *out = true;
  };
  t.app->rt().spawn(task(h, gone));
  ASSERT_TRUE(until([&] { return gone->load(); }));
  EXPECT_EQ(window(), nullptr);
}

// With a window already there, the opening shows it and loads the page in its view if one was
// given. A page that cannot be opened is only warned about: the answer is still true and the site
// stays where it was.
TEST_F(WebApp, OpenSignedInWithTheWindowPresent) {
  struct Case {
    const char* name;
    bool views;
    std::optional<std::string> page;
    std::string site_after;  // "" when no view
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no page", true, std::nullopt, kBase, ""},
      {"a page", true, "/dictations?x=1", "https://app.velmorin.test/dictations?x=1", ""},
      {"a page of another site", true, "https://elsewhere.test/dictations", kBase,
       "could not open https://elsewhere.test/dictations in the Velmorin window: "
       "https://elsewhere.test/dictations is not a page of this Velmorin"},
      {"no view", false, "/dictations", "",
       "the Velmorin window has no view to open /dictations in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (window()) (void)window()->destroy();
    if (c.views) {
      build();
    } else {
      // A bare window under the web-app's label with no views in it, which the normal build does
      // not produce.
      os::WindowOptions o;
      o.label = "webapp";
      ASSERT_TRUE(shell->create_window(o));
    }
    // Hidden first, so that the check for visibility proves that the opening showed it.
    window()->visible = false;
    log::Capture logs;
    auto p = start(c.page);
    EXPECT_EQ(finish(p), true);
    EXPECT_TRUE(window()->visible);
    if (c.views) {
      EXPECT_EQ(site()->committed, c.site_after);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
    }
    EXPECT_EQ(sign_in->calls, 0);  // a signed-in address is only for building
  }
}

// With no window the opening asks for a signed-in address and starts the limit beside it;
// whichever comes first decides where the site starts. An address wins over the page, no address
// falls back to the page, and no usable page falls back to the base address.
TEST_F(WebApp, OpenSignedInWithTheWindowAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> page;
    std::optional<std::string> signed_in;  // what the fetch answers
    bool limit_passes;
    std::string site_at;
  };
  const std::vector<Case> cases = {
      {"an address", "/dictations", "https://app.velmorin.test/session?t=1", false,
       "https://app.velmorin.test/session?t=1"},
      {"the limit passes", "/dictations", std::nullopt, true,
       "https://app.velmorin.test/dictations"},
      {"no address", std::nullopt, std::nullopt, false, kBase},
      {"no address, a page", "/notes", std::nullopt, false, "https://app.velmorin.test/notes"},
      {"no address, a bad page", "//elsewhere.test/notes", std::nullopt, false, kBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (window()) (void)window()->destroy();
    limits_asked.clear();
    log::Capture logs;
    auto p = start(c.page);
    // Both sides must be waiting before one is answered, since a gate opened too early is not
    // remembered.
    ASSERT_TRUE(until([&] { return sign_in->calls > 0 && limit->calls > 0; }));
    if (c.limit_passes) limit->open(std::monostate{});
    else sign_in->open(c.signed_in);
    EXPECT_EQ(finish(p), true);
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(site()->committed, c.site_at);
    EXPECT_EQ(limits_asked, std::vector<rt::Duration>{webapp::kSignInLimit});
    EXPECT_EQ(logs.contains("gave up waiting for a sign-in URL; opening the window as it is"),
              c.limit_passes);
    // The unusable page falls back to the base address without the warning that a window already
    // present would give.
    EXPECT_FALSE(logs.contains("not a page")) << logs.text();
    // Clear whichever of the two is still waiting.
    sign_in->open(std::nullopt);
    limit->open(std::monostate{});
    // Back to zero, or the next case's wait for both calls would be satisfied by this one's.
    sign_in->calls = 0;
    limit->calls = 0;
  }
}

TEST_F(WebApp, AFailedBuildAnswersFalse) {
  log::Capture logs;
  shell->fail_create = true;
  auto p = start(std::nullopt);
  // The address is fetched before the window is created, so the failure shows only after the gate
  // has been opened.
  ASSERT_TRUE(until([&] { return sign_in->calls > 0; }));
  sign_in->open(std::string("https://app.velmorin.test/session"));
  // Must be an actual false: an opening that never answered would give an empty result and fail
  // here.
  EXPECT_EQ(finish(p), false);
  EXPECT_TRUE(logs.contains("could not open the Velmorin window: creating the Velmorin window"));
}

// Rulings.

TEST_F(WebApp, ConcurrentOpeningsShareOneBuild) {
  auto first = start(std::nullopt);
  // The first opening must be at its fetch before the others start; otherwise one of them could
  // become the one that builds.
  ASSERT_TRUE(until([&] { return sign_in->calls == 1; }));
  auto second = start(std::string("/notes"));
  auto third = start(std::nullopt);
  // The later ones wait for the first rather than fetching or building.
  for (int i = 0; i < 20; ++i) shell->drain();
  EXPECT_EQ(sign_in->calls, 1);
  EXPECT_EQ(window(), nullptr);
  sign_in->open(std::string("https://app.velmorin.test/session"));
  EXPECT_EQ(finish(first), true);
  EXPECT_EQ(finish(second), true);
  EXPECT_EQ(finish(third), true);
  EXPECT_EQ(sign_in->calls, 1);
  // The second's page was opened in the window the first built.
  EXPECT_EQ(site()->committed, "https://app.velmorin.test/notes");
}

TEST_F(WebApp, TheLimitStopsTheWaitingNotTheFetch) {
  auto p = start(std::nullopt);
  ASSERT_TRUE(until([&] { return sign_in->calls == 1 && limit->calls == 1; }));
  limit->open(std::monostate{});
  EXPECT_EQ(finish(p), true);
  EXPECT_EQ(site()->committed, std::string(kBase));
  // The fetch is still running and finishes; its address is ignored.
  EXPECT_EQ(fetches_finished, 0);
  sign_in->open(std::string("https://app.velmorin.test/late"));
  // Waits for the late fetch to end, so that the check after it is made when the address has
  // really been delivered.
  ASSERT_TRUE(until([&] { return fetches_finished == 1; }));
  EXPECT_EQ(site()->committed, std::string(kBase));
}

TEST_F(WebApp, PagesStayOnTheSite) {
  struct Case {
    std::string page;
    std::optional<std::string> address;
  };
  // Addresses are resolved against the base and then compared by origin. `notes/7?tab=a#b` lands
  // under the root, `:443` is the same origin and is kept as written, and `//elsewhere.test/x`
  // takes the base's scheme but names another host, so it is refused.
  const std::vector<Case> cases = {
      {"/dictations", "https://app.velmorin.test/dictations"},
      {"notes/7?tab=a#b", "https://app.velmorin.test/notes/7?tab=a#b"},
      {"https://app.velmorin.test:443/x", "https://app.velmorin.test:443/x"},
      {"//elsewhere.test/x", std::nullopt},
      {"https://elsewhere.test/", std::nullopt},
      {"http://app.velmorin.test/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://app.velmorin.test:8443/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto r = webapp::page_url(*h, c.page);
    if (c.address) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, *c.address);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.page + " is not a page of this Velmorin");
    }
  }
  // A base without a scheme cannot be resolved against, and the error names the base, not the page
  // that was asked for.
  t.state->settings.with([](config::Settings& s) { s.base_url = "app.velmorin.test"; });
  auto r = webapp::page_url(*h, "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app.velmorin.test is not a valid address");
}

TEST_F(WebApp, AlertAndConfirmArePanelsAnsweredLater) {
  struct FakeDialog final : os::ScriptDialog {
    Kind k;
    std::string text;
    // A list and not a single value, so a dialog answered twice would be noticed.
    std::vector<bool> answers;
    FakeDialog(Kind kd, std::string t) : k(kd), text(std::move(t)) {}
    Kind kind() const override { return k; }
    const std::string& message() const override { return text; }
    void answer(bool ok) override { answers.push_back(ok); }
  };
  using Kind = os::ScriptDialog::Kind;
  build();
  auto confirm = std::make_shared<FakeDialog>(Kind::Confirm, "Delete this note?");
  auto alert = std::make_shared<FakeDialog>(Kind::Alert, "Saved");
  // True means the handler took the dialog over and will answer it later, so the dialog has to be
  // held until its panel is done.
  ASSERT_TRUE(site()->options.dialogs(confirm));
  ASSERT_TRUE(site()->options.dialogs(alert));
  // False leaves a prompt or a before-unload question to the shell. Neither opens a panel, which
  // is why the count below stays at two.
  EXPECT_FALSE(site()->options.dialogs(std::make_shared<FakeDialog>(Kind::Prompt, "Name?")));
  EXPECT_FALSE(site()->options.dialogs(std::make_shared<FakeDialog>(Kind::BeforeUnload, "")));
  ASSERT_EQ(shell->panels.size(), 2u);
  // Nothing is answered while the panels are open: the main thread goes on meanwhile.
  EXPECT_TRUE(confirm->answers.empty());
  const auto& cp = shell->panels[0].panel;
  EXPECT_EQ(cp.message, "Delete this note?");
  EXPECT_TRUE(cp.confirm);
  EXPECT_EQ(cp.parent, "webapp");
  EXPECT_EQ(cp.icon_png, h->icon_png);
  EXPECT_FALSE(shell->panels[1].panel.confirm);
  shell->panels[0].done(false);
  shell->panels[1].done(true);
  EXPECT_EQ(confirm->answers, std::vector<bool>{false});
  EXPECT_EQ(alert->answers, std::vector<bool>{true});
}

// The palette the site reported comes first, then the theme in the settings, and the desktop only
// when that theme is System. The strip gets a JavaScript expression and can ask matchMedia itself;
// the native title bar needs a colour now, so it reads the shell's view of the desktop. That is
// why the two System rows share an expression but differ in bar.
TEST_F(WebApp, PaletteExpressionsAndTitleBarColours) {
  struct Case {
    std::optional<std::string> site;
    config::Theme theme;
    bool desktop_dark;
    std::string expression;
    os::Rgba bar;
  };
  const std::string system = "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light')";
  const std::vector<Case> cases = {
      {std::nullopt, config::Theme::Dark, false, "'dark'", webapp::kDarkBar},
      {std::nullopt, config::Theme::Light, true, "'light'", webapp::kLightBar},
      {std::nullopt, config::Theme::System, true, system, webapp::kDarkBar},
      {std::nullopt, config::Theme::System, false, system, webapp::kLightBar},
      {"light", config::Theme::Dark, true, "'light'", webapp::kLightBar},
      {"dark", config::Theme::Light, false, "'dark'", webapp::kDarkBar},
  };
  build();
  for (const auto& c : cases) {
    webapp::SITE_PALETTE.replace(c.site);
    t.state->settings.with([&](config::Settings& s) { s.theme = c.theme; });
    shell->desktop_dark = c.desktop_dark;
    EXPECT_EQ(webapp::chrome_palette(*h), c.expression);
    webapp::paint_title_bar(*h, *window());
    EXPECT_EQ(window()->background, c.bar);
  }
}

// Forced, the script overwrites the theme saved in localStorage; unforced, the saved one wins and
// the setting is only the fallback. The site's name for its light theme is `emerald`, while the
// strip uses `light`.
TEST_F(WebApp, ThemeScriptsForcedAndNot) {
  struct Case {
    config::Theme theme;
    bool forced;
    std::string value;
  };
  const std::string sys = "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'emerald')";
  const std::vector<Case> cases = {
      {config::Theme::Dark, true, "'dark'"},
      {config::Theme::Light, true, "'emerald'"},
      {config::Theme::System, true, sys},
      {config::Theme::Dark, false, "(localStorage.getItem('theme') || 'dark')"},
      {config::Theme::Light, false, "(localStorage.getItem('theme') || 'emerald')"},
      {config::Theme::System, false, "(localStorage.getItem('theme') || " + sys + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webapp::script(c.theme, c.forced),
              "(function () { try { var theme = " + c.value +
                  "; localStorage.setItem('theme', theme); if (document.documentElement) "
                  "document.documentElement.setAttribute('data-theme', theme); } catch (e) {} })();");
  }
}

TEST_F(WebApp, ApplyThemeForcesTheSiteOrLetsThePaletteGo) {
  // A main window with its page has to exist, because the last check looks at the message sent to
  // that page.
  os::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(shell->create_window(main));
  os::WebViewOptions page;
  page.label = "main";
  page.url = "/index.html";
  ASSERT_TRUE(shell->add_webview("main", page));
  build();
  webapp::SITE_PALETTE.replace("light");
  t.state->settings.with([](config::Settings& s) { s.theme = config::Theme::Light; });
  webapp::apply_theme(h);
  // The forced form here, unlike at building: a theme just changed in the settings must replace
  // the one the site had saved.
  EXPECT_EQ(site()->scripts.back(), webapp::script(config::Theme::Light, true));
  EXPECT_EQ(webapp::SITE_PALETTE.get(), "light");  // the site reports anew

  // With no site left to report a palette, the old one would stay for good, so applying the theme
  // drops it and tells the main page null to return it to its own theme.
  webapp::forget(h);
  webapp::apply_theme(h);
  EXPECT_EQ(webapp::SITE_PALETTE.get(), std::nullopt);
  EXPECT_EQ(shell->fake_webview("main")->scripts.back(),
            "window.__velmorinTheme && window.__velmorinTheme(null);");
}

}  // namespace
}  // namespace velmorin::test
