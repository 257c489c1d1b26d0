// The web-app window in real WebKitGTK on the test X server, over a page of the local test
// service: the strip's asks reach the window, the site's sign-out link signs the program out,
// the theme watcher reports the site's dark background, and a confirm panel, modal over the
// window with its image, is answered from the keyboard while the main loop goes on serving a
// key tap.
//
// GTK's loop runs on the process's main thread; the tests run on a thread of their own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "assets/asset_table.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "context/context.hpp"
#include "dictation/state.hpp"
#include "os/key_tap.hpp"
#include "os/shell.hpp"
#include "support/fake_service.hpp"
#include "support/live_pages.hpp"
#include "webapp/signing_out_account.hpp"
#include "support/main_thread_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_query.hpp"
#include "support/x_windows.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<os::Shell> g_shell;
LivePages* g_pages = nullptr;
// Where the desktop's browser of this test, a handler registered for http and https addresses
// in the test's own data folders, writes each address it is given, one a line.
std::filesystem::path g_browsed;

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
    // One colour, so that the panel's image can be found in its pixels.
    auto icon = read_file(std::string(VELMORIN_SOURCE_DIR) + "/tests/webapp/data/panel_icon.png");
    host->icon_png.assign(icon.begin(), icon.end());
    // Opened unsigned: the hand-over has its own tests.
    host->sign_in = [](std::optional<std::string>) -> rt::Task<std::optional<std::string>> {
      co_return std::nullopt;
    };
    // The sign-in limit shortened, so that no task of it outlives the test and the shell; the
    // sign-out grace is the window's own, which ends once the site has answered.
    host->wait = [](rt::Duration d) -> rt::Task<void> {
      co_await rt::sleep(d == webapp::kSignInLimit ? rt::Duration(300ms) : d);
    };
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

  // The strip's script must stand before the first toggle: an ask made from a page whose module
  // has not run yet has nobody to tell.
  ASSERT_EQ(g_pages->await_value(std::string(webapp::kStrip), "typeof window.__velmorinWidth",
                                 std::string("function"), 10s),
            std::string("function"));
  // The width button offers the other state after each toggle: on X the size follows only when
  // the window's configure event comes, after the strip has been told.
  for (auto [wanted, offer] : {std::pair{webapp::kNarrowWidth, std::string("Back to full width")},
                               std::pair{webapp::kInitialWidth, std::string("Make this window narrower")}}) {
    ask(webapp::kStrip, "location.href = 'velmorin-desktop://window/width';");
    EXPECT_TRUE(eventually([&] { return width() == wanted; })) << width();
    EXPECT_EQ(g_pages->await_value(std::string(webapp::kStrip), "document.getElementById('width').title",
                                   offer, 5s),
              offer);
  }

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
  // The theme watcher's first report navigates the page, and a navigation begun in the page
  // aborts one whose answer is still on its way: a click made before that report would lose the
  // sign-out. A person clicks once the page is there; so does this test.
  ASSERT_TRUE(eventually([] { return webapp::SITE_PALETTE.get().has_value(); }));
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

TEST_F(WebAppWindow, OnlyTheSitesTopFrameAsks) {
  log::Capture logs;
  ASSERT_TRUE(open_at("/site/framed"));
  // Each frame of another origin asks.
  ASSERT_TRUE(eventually([&] { return service->requests_to("/site/frame-asked").size() == 2; }))
      << "frames " << service->requests_to("/site/frame").size() << ", asked "
      << service->requests_to("/site/frame-asked").size() << ", sign-outs " << account->sign_outs
      << "\n" << logs.text();
  EXPECT_TRUE(eventually([] { return webapp::SITE_PALETTE.get() == std::optional<std::string>("dark"); }));
  // Refused, the second of the kind counted rather than written.
  EXPECT_TRUE(eventually([&] {
    return logs.contains("something inside the Velmorin page asked for velmorin-desktop://window/");
  })) << logs.text();
  // Whatever the frames set off on the main thread has run by now.
  on_main([] {});
  std::this_thread::sleep_for(300ms);
  on_main([] {});
  EXPECT_EQ(account->sign_outs, 0);
  EXPECT_EQ(webapp::SITE_PALETTE.get(), std::optional<std::string>("dark"));
  EXPECT_TRUE(on_main([] { return g_shell->window(webapp::kWindow) != nullptr; }));
}

// An ask must not stop the page's requests on their way: the sign-out watcher asks right
// behind the site's own sign-out request.
TEST_F(WebAppWindow, AnAskLeavesThePagesRequestsInFlight) {
  service->script("GET", "/site/slow", Reply{200, "ok", "text/plain", 1000ms});
  service->script("GET", "/site/slow-done", Reply{200, "ok", "text/plain"});
  ASSERT_TRUE(open_at("/site/ask-while-loading"));
  EXPECT_TRUE(eventually([] { return webapp::SITE_PALETTE.get() == std::optional<std::string>("dark"); }));
  EXPECT_TRUE(eventually([&] { return !service->requests_to("/site/slow-done").empty(); }));
  EXPECT_EQ(on_main([] {
              auto v = g_shell->webview(webapp::kSite);
              auto u = v ? v->url() : Result<std::string>(Error("none"));
              return u ? *u : std::string();
            }),
            service->base_url() + "/site/ask-while-loading");
}

TEST_F(WebAppWindow, NewWindowsStayOnTheSiteGoToTheBrowserOrAreDropped) {
  log::Capture logs;
  ASSERT_TRUE(open_at("/site/links"));
  auto site_url = [] {
    return on_main([] {
      auto v = g_shell->webview(webapp::kSite);
      auto u = v ? v->url() : Result<std::string>(Error("none"));
      return u ? *u : std::string();
    });
  };
  const std::string links = service->base_url() + "/site/links";
  ASSERT_TRUE(eventually([&] { return site_url() == links; }));
  // Clicks the link once, as soon as the page has made it, and waits for `done`.
  auto click = [](const std::string& id, const std::function<bool()>& done) {
    return eventually([&] {
      on_main([&] {
        if (auto v = g_shell->webview(webapp::kSite))
          (void)v->evaluate(fmt::format(
              "var a = document.getElementById('{0}');"
              "if (a && !window.__clicked_{0}) {{ window.__clicked_{0} = true; a.click(); }}",
              id));
      });
      return done();
    });
  };
  auto port = service->base_url().substr(service->base_url().rfind(':') + 1);

  // Elsewhere on the web: the desktop's browser gets the address, the view stays.
  const std::string away = "http://localhost:" + port + "/site/away";
  EXPECT_TRUE(click("away", [&] { return read_file(g_browsed).find(away + "\n") != std::string::npos; }))
      << read_file(g_browsed) << logs.text();

  // Not a web page: dropped with a warning, the ask not carried out.
  struct Dropped {
    const char* id;
    const char* scheme;
  };
  for (const Dropped& d : {Dropped{"data", "data"}, Dropped{"own", "velmorin"},
                           Dropped{"ask", "velmorin-desktop"}}) {
    SCOPED_TRACE(d.id);
    EXPECT_TRUE(click(d.id, [&] {
      return logs.contains(fmt::format("dropped a new window for a {} address", d.scheme));
    })) << logs.text();
  }
  // In the page's own frame: another site goes to the browser too, the program's own page is
  // dropped, and the view stays on the site.
  const std::string away_here = away + "?here=1";
  EXPECT_TRUE(click("away_here", [&] {
    return read_file(g_browsed).find(away_here + "\n") != std::string::npos;
  })) << read_file(g_browsed) << logs.text();
  EXPECT_TRUE(click("own_here", [&] {
    return logs.contains("the Velmorin page tried to open a velmorin address; dropped");
  })) << logs.text();
  on_main([] {});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(site_url(), links);
  EXPECT_EQ(account->sign_outs, 0);
  // Its answer came before it could be told from a frame's, and was never shown.
  EXPECT_EQ(service->requests_to("/site/away").size(), 1u);
  EXPECT_EQ(read_file(g_browsed), away + "\n" + away_here + "\n");

  // A page of the site itself opens in the view.
  EXPECT_TRUE(click("same", [&] { return site_url() == service->base_url() + "/site/dark"; }))
      << site_url();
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

  // The panel belongs to the window and is modal over it, and shows the image at 64 × 64.
  std::optional<XWindow> panel;
  ASSERT_TRUE(eventually([&] {
    for (const auto& owner : x_windows_titled(std::string(webapp::kTitle)))
      for (const auto& w : x_windows_transient_for(owner.id))
        if (w.viewable) panel = w;
    return panel.has_value();
  }));
  EXPECT_THAT(x_window_state(panel->id), ::testing::Contains("_NET_WM_STATE_MODAL"));
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1, count = 0;
  ASSERT_TRUE(eventually([&] {
    auto shot = x_pixels(panel->id);
    left = top = 1 << 20;
    right = bottom = -1;
    count = 0;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x)
        if (shot.at(x, y) == 0xff00ff) {
          ++count;
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    return count > 0;
  }, 5s)) << "the image is not in the panel";
  EXPECT_EQ(std::pair(right - left + 1, bottom - top + 1), std::pair(64, 64));
  EXPECT_EQ(count, 64 * 64);

  // Modal over its own window only: another window of the program still takes a click; gone
  // again, it leaves the keyboard to the panel.
  {
    Calls<std::string> clicks;
    ASSERT_TRUE(on_main([&]() -> Result<void> {
      VTRY(g_shell->create_window({.label = "other", .title = "other", .inner_size = {300, 200}}));
      os::WebViewOptions v;
      v.label = "other";
      v.url = "about:blank";
      v.navigation = [&clicks](const os::NavigationRequest& r) {
        if (r.scheme != os::kAskScheme) return os::NavigationDecision::Allow;
        clicks.push(r.path);
        return os::NavigationDecision::Cancel;
      };
      VTRY(g_shell->add_webview("other", v));
      auto w = g_shell->window("other");
      VTRY(w->set_position({0, 0}));
      return w->show();
    }));
    struct Gone {
      ~Gone() {
        call_on_main(*g_shell, [] {
          if (auto w = g_shell->window("other")) (void)w->destroy();
        });
      }
    } gone;
    ASSERT_TRUE(eventually([] { return x_window_viewable("other"); }));
    ASSERT_TRUE(eventually([&] {
      return on_main([] { return g_shell->webview("other")->url().value_or("") == "about:blank"; });
    }));
    ASSERT_TRUE(on_main([] {
      return g_shell->webview("other")->evaluate(
          "document.addEventListener('mousedown', () => { "
          "location.href = 'velmorin-desktop://window/clicked'; });");
    }));
    EXPECT_TRUE(eventually([&] {
      x_click(150, 120);
      return clicks.wait_for_count(1, 300ms);
    }));
  }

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
  // The desktop's browser: a handler of the test's own, in data and configuration folders of
  // its own, set before anything reads them.
  test::TempDir desktop;
  const auto apps = desktop.path() / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(desktop.path() / "config");
  test::g_browsed = desktop.path() / "browsed";
  test::write_file(test::g_browsed, "");
  const auto browser = desktop.path() / "browser";
  test::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + test::g_browsed.string() + "'\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  test::write_file(apps / "velmorin-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  test::write_file(desktop.path() / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=velmorin-test-browser.desktop\n"
                   "x-scheme-handler/https=velmorin-test-browser.desktop\n");
  setenv("XDG_DATA_HOME", (desktop.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (desktop.path() / "config").c_str(), 1);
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
  test::LivePages pages(*test::g_shell);
  test::g_pages = &pages;
  test::g_shell->set_command_handler(pages.handler());
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    test::g_shell->request_exit(0);
  });
  test::g_shell->run();
  tests.join();
  test::g_pages = nullptr;
  test::g_shell.reset();
  return result;
}
