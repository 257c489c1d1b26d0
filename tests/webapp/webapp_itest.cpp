// The web-app window in real WebKitGTK on the test X server, over a page of the local test
// service: the strip's asks reach the window, the site's sign-out link signs the program out,
// the theme watcher reports the site's dark background, and a confirm panel is answered from
// the keyboard while the main loop goes on serving a key tap.
//
// GTK's loop runs on the process's main thread; the tests run on a thread of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "assets/asset_table.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "context/context.hpp"
#include "dictation/state.hpp"
#include "os/key_tap.hpp"
#include "os/shell.hpp"
#include "support/fake_service.hpp"
#include "webapp/signing_out_account.hpp"
#include "support/main_thread_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_query.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<os::Shell> g_shell;

// Runs `f` on the main thread and waits for its result.
template <class F>
auto on_main(F f) {
  return call_on_main(*g_shell, std::move(f));
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct WebAppWindow : ::testing::Test {
  std::unique_ptr<FakeService> service;
  TestApp t;
  TempDir site_data;
  std::shared_ptr<SigningOutAccount> account = std::make_shared<SigningOutAccount>();
  webapp::Handle h;

  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error().chain();
    service = std::move(*started);
    t.state->settings.with([&](config::Settings& s) {
      s.base_url = service->base_url();
      s.theme = config::Theme::Light;
    });
    webapp::SITE_PALETTE.replace(std::nullopt);
    auto host = std::make_shared<webapp::Host>();
    host->app = t.app;
    host->shell = g_shell;
    host->account = account;
    host->site_data_dir = site_data.path().string();
    // Opened unsigned: the hand-over has its own tests.
    host->sign_in = [](std::optional<std::string>) -> rt::Task<std::optional<std::string>> {
      co_return std::nullopt;
    };
    // A shortened sign-out grace.
    host->wait = [](rt::Duration) -> rt::Task<void> { co_await rt::sleep(300ms); };
    h = host;
    account->host = h;
    on_main([this] {
      g_shell->set_window_handler([hh = h](os::WindowEvent& e) { webapp::on_window_event(hh, e); });
    });
  }
  void TearDown() override {
    on_main([this] {
      if (auto w = g_shell->window(webapp::kWindow)) (void)w->destroy();
      g_shell->set_window_handler({});
    });
  }

  bool open_at(const std::string& page) {
    auto job = webapp::open_signed_in(h, page);
    return rt::block_on(t.app->rt().executor(), std::move(job));
  }
  void ask(std::string_view view, const std::string& script) {
    on_main([&] {
      auto v = g_shell->webview(view);
      ASSERT_NE(v, nullptr);
      ASSERT_TRUE(v->evaluate(script));
    });
  }
  double width() {
    return on_main([] {
      auto w = g_shell->window(webapp::kWindow);
      auto size = w ? webapp::inner_size(*w) : std::nullopt;
      return size ? size->width : -1.0;
    });
  }
};

TEST_F(WebAppWindow, ShowsTheSiteAndCarriesOutTheStripsAsks) {
  ASSERT_TRUE(open_at("/site/sign-out"));
  ASSERT_TRUE(service->wait_for_requests(1, 20s));
  EXPECT_EQ(service->requests_to("/site/sign-out").size(), 1u);
  ASSERT_TRUE(eventually([&] {
    return on_main([] {
      auto v = g_shell->webview(webapp::kStrip);
      auto u = v ? v->url() : Result<std::string>(Error("none"));
      return u && *u == "velmorin://localhost/strip.html";
    });
  }));

  ask(webapp::kStrip, "location.href = 'velmorin-desktop://window/width';");
  EXPECT_TRUE(eventually([&] { return width() == webapp::kNarrowWidth; })) << width();
  ask(webapp::kStrip, "location.href = 'velmorin-desktop://window/width';");
  EXPECT_TRUE(eventually([&] { return width() == webapp::kInitialWidth; })) << width();

  ask(webapp::kStrip, "location.href = 'velmorin-desktop://window/close';");
  EXPECT_TRUE(eventually([&] {
    return on_main([] {
      auto w = g_shell->window(webapp::kWindow);
      auto visible = w ? w->is_visible() : Result<bool>(Error("gone"));
      return visible && !*visible;
    });
  }));
  // Only hidden: it keeps its site.
  EXPECT_TRUE(on_main([] { return g_shell->webview(webapp::kSite) != nullptr; }));
}

TEST_F(WebAppWindow, TheSitesSignOutLinkSignsTheProgramOut) {
  ASSERT_TRUE(open_at("/site/sign-out"));
  ASSERT_TRUE(eventually([&] { return !service->requests_to("/site/sign-out").empty(); }));
  // The page's own scripts may not be there yet: ask until the link has been followed, once per
  // page, so that a click repeated before the first is seen makes no second request.
  ASSERT_TRUE(eventually([&] {
    on_main([] {
      if (auto v = g_shell->webview(webapp::kSite)) {
        (void)v->evaluate(
            "var a = document.getElementById('out');"
            "if (a && !window.__clicked) { window.__clicked = true; a.click(); }");
      }
    });
    return account->sign_outs > 0;
  }));
  EXPECT_TRUE(service->wait_for_requests(2, 20s));
  EXPECT_EQ(service->requests_to("/users/sign_out").size(), 1u);
  EXPECT_TRUE(eventually([&] { return account->finished == 1; }));
  EXPECT_EQ(account->sign_outs, 1);
  EXPECT_TRUE(eventually([] {
    return on_main([] { return g_shell->window(webapp::kWindow) == nullptr; });
  }));
  EXPECT_TRUE(t.shell.windows->routes.wait_until([](const auto& routes) {
    return !routes.empty() && routes.back() == std::optional<std::string>("sign-in");
  }));
}

TEST_F(WebAppWindow, TheThemeWatcherReportsTheSitesDarkBackground) {
  ASSERT_TRUE(open_at("/site/dark"));
  // White first, then the page turns dark after it has loaded.
  EXPECT_TRUE(eventually([] { return webapp::SITE_PALETTE.get() == std::optional<std::string>("dark"); }));
  EXPECT_EQ(webapp::SITE_PALETTE.get(), std::optional<std::string>("dark"));
}

// Hands every key the tap sees to the main thread, as the hotkey does with its presses and
// releases, and notes the ones the main thread has run.
class ToTheMainThread final : public os::TapHandler {
 public:
  os::TapVerdict on_event(const os::KeyEvent& e) override {
    if (e.type == os::KeyEventType::KeyDown) {
      (void)g_shell->post([this, code = e.code] {
        std::lock_guard lock(m);
        run.push_back(code);
      });
    }
    return os::TapVerdict::Pass;
  }
  os::Swallow swallow() override { return {}; }
  bool ran(std::uint32_t code) {
    std::lock_guard lock(m);
    return std::find(run.begin(), run.end(), code) != run.end();
  }
  std::mutex m;
  std::vector<std::uint32_t> run;
};

TEST_F(WebAppWindow, AConfirmPanelLeavesTheLoopRunningAndItsAnswerReachesThePage) {
  // A desktop's focus rules: the panel gets the keyboard when it opens.
  auto wm = WindowManager::start();
  ASSERT_TRUE(wm) << wm.error().chain();
  auto tap = os::create_key_tap();
  ASSERT_TRUE(tap) << tap.error().chain();
  auto key_tap = tap.take();
  ASSERT_TRUE(key_tap->attach());
  ToTheMainThread handler;
  auto started = start_thread({"velmorin-hotkey"}, [&] { key_tap->run(handler); });
  ASSERT_TRUE(started);
  struct Stop {
    std::shared_ptr<os::KeyTap> tap;
    Thread thread;
    ~Stop() {
      tap->stop();
      thread.join();
    }
  } stop{key_tap, started.take()};
  auto kb = XKeyboard::open();
  ASSERT_TRUE(kb) << kb.error().chain();

  ASSERT_TRUE(open_at("/site/confirm"));
  // The page is inside confirm() from here until the panel is answered.
  ASSERT_TRUE(eventually([&] { return !service->requests_to("/site/asking").empty(); }));
  (*kb)->tap(xkey::kF12);
  EXPECT_TRUE(eventually([&] { return handler.ran(os::mac_code_of_x(xkey::kF12)); }));
  EXPECT_TRUE(service->requests_to("/site/answer").empty());

  // Return takes the panel's default, OK; tapped again until the panel has come up with the
  // keyboard (before that it reaches the site, which does nothing with it).
  const unsigned enter = keycode_of("Return");
  ASSERT_NE(enter, 0u);
  ASSERT_TRUE(eventually([&] {
    if (!service->requests_to("/site/answer").empty()) return true;
    (*kb)->tap(enter);
    std::this_thread::sleep_for(200ms);
    return false;
  }));
  auto answers = service->requests_to("/site/answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].target, "/site/answer?ok=true");
}

}  // namespace
}  // namespace velmorin::test

int main(int argc, char** argv) {
  using namespace velmorin;
  ::testing::InitGoogleTest(&argc, argv);
  setenv("NO_AT_BRIDGE", "1", 1);
  static assets::AssetTable table = assets::AssetTable::embedded();
  static context::AppContext ctx = context::assemble_or_exit(assets::AssetTable::embedded());
  test::TempDir data;
  os::ShellOptions options;
  options.assets = &table;
  options.csp = ctx.config.csp;
  options.permissions = &ctx.permissions;
  options.data_dir = data.path().string();
  auto shell = os::make_gtk_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  test::g_shell = shell.take();
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    test::g_shell->request_exit(0);
  });
  test::g_shell->run();
  tests.join();
  test::g_shell.reset();
  return result;
}
