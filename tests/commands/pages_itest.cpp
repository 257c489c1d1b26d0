// The pages' commands through the real bridge: the packed pages in WebKitGTK on the test X
// server, answered by the program's command handler and neighbours over a fresh settings file,
// the fake service, the local recogniser and the test microphone. The pages are driven and read
// only by scripts run in them and by their own events.
//
// GTK's loop runs on the process's main thread, as in the program; the tests run on a thread of
// their own. The two tests share the program and run in order: the main page's leaves the
// account signed in for the bar's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "assets/asset_table.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bridge/router.hpp"
#include "commands/handler.hpp"
#include "commands/views.hpp"
#include "config/file.hpp"
#include "context/context.hpp"
#include "dictation/state.hpp"
#include "lib/application.hpp"
#include "lib/assembly.hpp"
#include "lib/install_hotkey.hpp"
#include "lib/launch.hpp"
#include "os/login_items.hpp"
#include "os/shell.hpp"
#include "os/signals.hpp"
#include "overlay/bar.hpp"
#include "platform/binding/binding.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_recogniser.hpp"
#include "support/fake_service.hpp"
#include "support/live_pages.hpp"
#include "support/mic_feeder.hpp"
#include "support/temp_dir.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpoken = "Patient reports mild pain";
// The main page's route: the one view it shows.
constexpr const char* kRoute =
    "[...document.querySelectorAll('section.view')].filter((s) => !s.hidden)"
    ".map((s) => s.id.replace(/^view-/, '')).join(' ')";

// The web-app window and the update flow are not in this build.
class NoParts final : public lib::Parts {
 public:
  rt::Task<bool> open_webapp(std::optional<std::string>) override { co_return false; }
  void check_update() override {}
  void exit(int) override {}
  void adopt_tray_item(std::shared_ptr<os::Tray>, std::string) override {}
};

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string js_text(const std::string& text) { return json::compact(json::Value(text)); }

// The program around the real shell, assembled as start-up does.
struct Program {
  Program(std::shared_ptr<os::Shell> s, const context::AppContext& context)
      : shell(std::move(s)), pages(*shell) {
    FakeRecogniser::Options ro;
    ro.script = answer_with("Patient", kSpoken);
    recogniser = FakeRecogniser::start(std::move(ro)).take();
    ServiceOptions so;
    so.websocket_url = recogniser->url();
    service = FakeService::start(so).take();
    service->set_transcript(kSpoken);
    mic = MicFeeder::open().take();

    auto desktop = lib::shell_desktop(*shell, state, context);
    auto made = lib::shell_app(shell, desktop, state);
    made->paste = paste;
    made->front = std::make_shared<FakeFrontApp>(journal);
    app = made;
    auto commands_context = std::make_shared<commands::Context>();
    commands_context->app = app;
    commands_context->neighbours = lib::shell_neighbours(
        *shell, desktop, state,
        os::login_items(context::built_in().identifier, context.config.product_name));
    application = std::make_shared<const lib::Application>(
        lib::Application{app, desktop, std::make_shared<NoParts>()});
    shell->set_command_handler(pages.handler(commands::command_handler(commands_context)));
  }

  // The start-up steps that concern the pages; main thread.
  void start() {
    state->settings.set(config::load());
    (void)overlay::get_or_build(*shell);
    lib::install_hotkey(app);
    lib::route_on_launch(application, false);
  }

  // Runs `js` (statements) in the page of `view`.
  void act(const std::string& view, const std::string& js) {
    pages.probe(view, "(() => { " + js + "; return 0; })()");
  }
  void click(const std::string& view, const std::string& selector) {
    act(view, "document.querySelector(" + js_text(selector) + ").click()");
  }
  // Sets a control's value as the user would, then tells the page it changed.
  void change(const std::string& id, const std::string& value) {
    act("main", "const e = document.getElementById(" + js_text(id) + "); e.value = " +
                    js_text(value) + "; e.dispatchEvent(new Event('change'))");
  }
  json::Value route(const std::string& want) { return pages.await_value("main", kRoute, want); }
  json::Value bar_status(const std::string& want) {
    return pages.await_value("overlay", "document.getElementById('bar').dataset.status", want);
  }
  config::Settings settings() const { return state->settings.get(); }
  // For failure messages: the commands `view` called, and the sign-in form's error.
  std::string told(const std::string& view) {
    std::string out;
    for (const auto& c : pages.calls.list())
      if (c.webview == view && c.cmd.rfind("test_", 0) != 0) out += c.cmd + " ";
    auto error = pages.probe(view, "document.getElementById('sign-in-error')?.textContent ?? ''");
    return out + "| " + error.dump();
  }

  std::shared_ptr<os::Shell> shell;
  LivePages pages;
  std::unique_ptr<FakeRecogniser> recogniser;
  std::unique_ptr<FakeService> service;
  std::unique_ptr<MicFeeder> mic;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakePaste> paste = std::make_shared<FakePaste>(journal);
  std::shared_ptr<dictation::AppState> state = std::make_shared<dictation::AppState>();
  dictation::AppHandle app;
  lib::ApplicationHandle application;
};
Program* g = nullptr;

// Neither page saw a fault, nor wrote an error or a warning to the log.
void expect_quiet_pages(const log::Capture& captured) {
  for (auto view : {"main", "overlay"}) EXPECT_TRUE(g->pages.faults(view).empty()) << view;
  for (const auto& r : captured.records())
    if (r.target == "velmorin_desktop_lib::page") {
      EXPECT_TRUE(r.level != log::Level::Error && r.level != log::Level::Warn) << r.line;
    }
}

TEST(PagesOnTheProgram, MainPageSignsInSetsUpAndSignsOut) {
  log::Capture captured;
  auto& p = *g;
  const std::string email = p.service->options().email;
  // The mark-up shows the sign-in view before the script runs: the page has started once it has
  // read the account for its start and for the route start-up asked.
  ASSERT_TRUE(p.pages.wait_call("account", "main", 2));
  ASSERT_EQ(p.route("sign-in"), "sign-in");

  // By password, on the fake service typed into the form's server field.
  p.click("main", ".tab[data-method=\"password\"]");
  p.act("main", "document.getElementById('base-url').value = " + js_text(p.service->base_url()) +
                    "; document.getElementById('email').value = " + js_text(email) +
                    "; document.getElementById('password').value = " +
                    js_text(p.service->options().password) +
                    "; document.getElementById('sign-in-submit').click()");
  // A fresh settings file: onboarding first.
  ASSERT_EQ(p.route("onboarding"), "onboarding") << p.told("main");
  EXPECT_EQ(p.settings().base_url, p.service->base_url());
  EXPECT_EQ(p.settings().account_email, email);
  EXPECT_EQ(p.pages.await_value("main", "document.getElementById('finish-onboarding').disabled",
                                false),
            false);
  p.click("main", "#finish-onboarding");
  ASSERT_EQ(p.route("settings"), "settings");
  EXPECT_TRUE(config::load().onboarding_complete);

  // A shortcut pressed on the X server while the page records.
  p.click("main", "#record-hotkey");
  ASSERT_TRUE(poll([] {
    return platform::binding::ON_CAPTURED.with(
        [](const std::optional<platform::binding::OnCaptured>& c) { return c.has_value(); });
  }));
  auto keyboard = XKeyboard::open();
  ASSERT_TRUE(keyboard) << keyboard.error().chain();
  (*keyboard)->key(xkey::kControlL, true);
  (*keyboard)->tap(xkey::kK);
  (*keyboard)->key(xkey::kControlL, false);
  ASSERT_TRUE(poll([&] { return p.settings().hotkey.id == "KeyK"; }));
  const auto label = commands::ShortcutView::of(p.settings().hotkey).label;
  EXPECT_EQ(p.pages.await_value("main", "document.getElementById('hotkey-current').textContent",
                                label),
            label);
  EXPECT_EQ(config::load().hotkey.modifiers, std::vector<std::string>{"ctrl"});

  // Preferences changed on the page land in the settings file and on the account.
  p.click("main", "#sounds");
  p.change("theme", "light");
  p.change("double-tap", "800");
  const json::Value pushed = {{"hotkey_key", "KeyK"},
                              {"hotkey_modifiers", json::Value::array({"ctrl"})},
                              {"sounds", false},     {"theme", "light"},
                              {"double_tap_ms", 800}};
  EXPECT_TRUE(poll([&] {
    auto on_account = p.service->desktop_preferences();
    for (const auto& [key, value] : pushed.items())
      if (!on_account.contains(key) || on_account[key] != value) return false;
    return true;
  })) << p.service->desktop_preferences().dump();
  auto stored = config::load();
  EXPECT_FALSE(stored.sounds);
  EXPECT_EQ(stored.theme, config::Theme::Light);
  EXPECT_EQ(stored.hotkey.double_tap_ms, 800u);

  // Signed out: the sign-in view, the session revoked at the service.
  p.click("main", "#sign-out");
  ASSERT_EQ(p.route("sign-in"), "sign-in");
  EXPECT_FALSE(p.settings().account_email);
  EXPECT_TRUE(poll([&] { return p.service->revoked_refresh_tokens().size() == 1; }));

  // By code: the first submission has the code mailed, the second signs in with it.
  p.click("main", ".tab[data-method=\"code\"]");
  p.act("main", "document.getElementById('email').value = " + js_text(email) +
                    "; document.getElementById('sign-in-submit').click()");
  ASSERT_EQ(p.pages.await_value("main", "document.getElementById('field-code').hidden", false),
            false);
  auto code = p.service->mailed_code(email);
  ASSERT_TRUE(code);
  p.act("main", "document.getElementById('code').value = " + js_text(*code) +
                    "; document.getElementById('sign-in-submit').click()");
  // Onboarding stays passed on this computer.
  ASSERT_EQ(p.route("settings"), "settings");
  EXPECT_EQ(p.settings().account_email, email);
  // The page gets the records with their keys in the order written.
  EXPECT_EQ(p.pages.probe("main", "window.__velmorinIpc.invoke('account')"
                                  ".then((a) => Object.keys(a).join(' '))"),
            "signed_in email full_name base_url onboarding_complete ai_cleanup sounds theme "
            "save_dictations start_at_login hotkey double_tap_ms hold_ms");
  expect_quiet_pages(captured);
}

TEST(PagesOnTheProgram, BarPageDrivesADictationWithItsTemplate) {
  log::Capture captured;
  auto& p = *g;
  ASSERT_TRUE(p.settings().account_email) << "signed in by the main page's test";

  // Started from the bar's bridge; the template chosen in the bar's own picker applies to it.
  p.act("overlay", "window.__velmorinIpc.invoke('start_dictation')");
  ASSERT_EQ(p.bar_status("listening"), "listening");
  p.click("overlay", "#template-button");
  const std::string referral = "#template-list li.item[data-id=\"30\"]";
  ASSERT_EQ(p.pages.await_value(
                "overlay", "document.querySelector(" + js_text(referral) + ") !== null", true),
            true);
  p.click("overlay", referral);
  EXPECT_EQ(p.pages.await_value("overlay", "document.getElementById('template-label').textContent",
                                "Referral letter"),
            "Referral letter");
  ASSERT_TRUE(poll([&] { return commands::effective_template(*p.state) == 30; }));
  p.mic->play(tone(1.0, 440, 0.3));
  ASSERT_TRUE(p.mic->wait_written(0.2));
  p.act("overlay", "window.__velmorinIpc.invoke('stop_dictation', {deliver: true})");
  ASSERT_TRUE(p.paste->pastes.wait_for_count(1, 30s));
  EXPECT_EQ(p.paste->pastes.list()[0].text, std::string("Referral letter\n\n") + kSpoken);
  ASSERT_TRUE(poll([&] { return p.service->history().size() == 1; }));
  EXPECT_EQ(p.service->history()[0]["note_template_id"], "30");

  // Discarded with the bar's button: nothing pasted, nothing kept.
  p.act("overlay", "window.__velmorinIpc.invoke('start_dictation')");
  ASSERT_EQ(p.bar_status("listening"), "listening");
  p.click("overlay", "#discard");
  EXPECT_EQ(p.bar_status("idle"), "idle");
  EXPECT_TRUE(poll([&] {
    return !p.state->active.with(
        [](const std::optional<dictation::Active>& a) { return a.has_value(); });
  }));
  EXPECT_EQ(p.paste->pastes.size(), 1u);
  EXPECT_EQ(p.service->history().size(), 1u);

  // And signed out from the main page.
  p.click("main", "#sign-out");
  EXPECT_EQ(p.route("sign-in"), "sign-in");
  expect_quiet_pages(captured);
}

// A Mac's Fn through the account: the settings view names it and the fallback, the ready pill is
// not "Ready", and Right Control is what the binding listens for.
TEST(PagesOnTheProgram, AStoredFnShowsUnavailableAndRightControlIsListenedFor) {
  log::Capture captured;
  auto& p = *g;
  p.state->settings.with([](config::Settings& s) {
    s.hotkey.id = "Fn";
    s.hotkey.modifiers.clear();
  });
  platform::binding::arm_hotkey("Fn", {});
  EXPECT_EQ(platform::binding::TARGET.load(), 62u);
  p.app->emit(bridge::kNavigateEvent, "\"settings\"");
  const std::string notice =
      "Your shortcut is Fn, which this keyboard doesn't have. Velmorin is listening for Right "
      "Control here until you record a new one.";
  EXPECT_EQ(p.pages.await_value("main", "document.getElementById('hotkey-unavailable').textContent",
                                notice),
            notice);
  EXPECT_EQ(p.pages.await_value("main", "document.getElementById('hotkey-current').textContent",
                                "Right Control"),
            "Right Control");
  EXPECT_EQ(p.pages.await_value("main", "document.getElementById('ready-pill').textContent",
                                "Shortcut unavailable"),
            "Shortcut unavailable");
  EXPECT_TRUE(captured.contains("the shortcut Fn is not a key this keyboard reports; listening "
                                "for Right Control instead"));
}

// The onboarding's icons are drawn as glyphs, not as the box of a character no font has (what
// a desktop without a colour emoji font shows for the microphone and the keyboard).
TEST(PagesOnTheProgram, OnboardingIconsRender) {
  auto& p = *g;
  auto drawn = p.pages.probe("main", R"js((() => {
    const draw = (text, style) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const g = canvas.getContext('2d');
      g.font = `${style.fontSize} ${style.fontFamily}`;
      g.textBaseline = 'top';
      g.fillStyle = '#000';
      g.fillText(text, 8, 8);
      return g.getImageData(0, 0, 64, 64).data;
    };
    return [...document.querySelectorAll('.step-icon')].map((el) => {
      const style = getComputedStyle(el);
      const icon = draw(el.textContent, style);
      const box = draw('\u{10FFFD}', style);  // a private-use character: no font has it
      let coloured = 0, inked = 0;
      for (let i = 0; i < icon.length; i += 4) {
        const [r, gr, b, a] = [icon[i], icon[i + 1], icon[i + 2], icon[i + 3]];
        if (a > 0) ++inked;
        if (a > 0 && Math.max(r, gr, b) - Math.min(r, gr, b) > 48) ++coloured;
      }
      return { icon: el.textContent, inked, coloured, box: icon.every((v, i) => v === box[i]) };
    });
  })())js");
  ASSERT_TRUE(drawn.is_array()) << drawn.dump();
  ASSERT_EQ(drawn.size(), 3u) << drawn.dump();
  for (const auto& icon : drawn) {
    EXPECT_FALSE(icon["box"].get<bool>()) << icon.dump();
    EXPECT_GT(icon["inked"].get<int>(), 20) << icon.dump();
  }
  // The two written with the emoji presentation selector come from the colour emoji font.
  EXPECT_GT(drawn[0]["coloured"].get<int>(), 20) << drawn.dump();
  EXPECT_GT(drawn[1]["coloured"].get<int>(), 20) << drawn.dump();
}

// A page slow to answer (a loaded machine) is waited for: what the test did there happens once,
// as a click toggles a checkbox back when it is run twice.
TEST(PagesOnTheProgram, AnActionAnsweredLateRunsOnce) {
  auto& p = *g;
  EXPECT_EQ(p.pages.probe("main", "(window.__clicks = (window.__clicks ?? 0) + 1, "
                                  "new Promise((done) => setTimeout(() => done(window.__clicks), 1200)))"),
            1);
  EXPECT_EQ(p.pages.probe("main", "window.__clicks"), 1);
}

}  // namespace
}  // namespace velmorin::test

int main(int argc, char** argv) {
  using namespace velmorin;
  ::testing::InitGoogleTest(&argc, argv);
  // A fresh settings file, under a home of the test's own.
  std::optional<test::TempDir> home(std::in_place);
  setenv("HOME", home->path().c_str(), 1);
  static auto* context =
      new context::AppContext(context::assemble_or_exit(assets::AssetTable::embedded()));
  std::optional<test::TempDir> data(std::in_place);
  auto options = test::page_shell_options(*context, data->path().string());
  auto shell = os::make_gtk_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  // Kept for the life of the process: the engine's tasks may still post to the shell.
  test::g = new test::Program(shell.take(), *context);
  int result = test::run_tests_beside(*test::g->shell, [] {
    test::g->pages.on_main([] { test::g->start(); });
  });
  // The program is never torn down, as in the real one: its threads end with the process.
  home.reset();
  data.reset();
  std::fflush(nullptr);
  os::exit_now(result);
}
