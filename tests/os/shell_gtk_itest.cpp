// The shell in real WebKitGTK on the test X server: the three pages on the own origin under
// their policy, the bridge both ways, the kept route, admission by address, the strip's asks,
// timers of a hidden page, and the bar panel as the X server sees it.
//
// GTK's loop runs on the process's main thread, as in the program; the tests run on a thread of
// their own and reach the windows through the main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "assets/asset_table.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "context/context.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "overlay/bar.hpp"
#include "support/fake_shell.hpp"
#include "support/main_thread_call.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

os::Shell* g_shell = nullptr;

struct Call {
  std::string cmd;
  std::string webview;
  json::Value args;
};
Calls<Call> g_calls;
Calls<std::string> g_asks;

// Page faults a test fails on: policy violations and uncaught errors.
constexpr const char* kWatch = R"JS(
document.addEventListener('securitypolicyviolation', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'violation ' + e.violatedDirective + ' ' + e.blockedURI });
});
window.addEventListener('error', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'error ' + String(e.message) });
});
window.addEventListener('unhandledrejection', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'rejection ' + String(e.reason) });
});
)JS";

json::Value answer_for(const std::string& cmd) {
  if (cmd == "account")
    return {{"signed_in", true},        {"email", "ana@clinic.example"},
            {"full_name", "Ana Ruiz"},  {"base_url", "https://app.velmorin.com"},
            {"onboarding_complete", true}, {"ai_cleanup", true},
            {"sounds", true},           {"theme", "dark"},
            {"save_dictations", false}, {"start_at_login", false},
            {"hotkey", {{"key", "Fn"}, {"modifiers", json::Value::array()}, {"label", "Fn (globe)"},
                        {"types_text", false}, {"unavailable", false}}},
            {"double_tap_ms", 400},     {"hold_ms", 350}};
  if (cmd == "permissions")
    return {{"microphone", "granted"}, {"accessibility", "granted"}, {"platform", "macos"},
            {"needs_restart", false}};
  if (cmd == "microphones")
    return {{"devices", json::Value::array()}, {"selected", nullptr}, {"selected_name", nullptr},
            {"missing", false}};
  if (cmd == "templates")
    return {{"templates", json::Value::array()}, {"folders", json::Value::array()},
            {"note_template_id", nullptr}, {"loaded", true}};
  if (cmd == "update_status")
    return {{"available", false}, {"version", "0.1.17"}, {"current_version", "0.1.17"},
            {"notes", nullptr}, {"installing", false}, {"error", nullptr}};
  if (cmd == "bar")
    return {{"templates", json::Value::array()}, {"folders", json::Value::array()},
            {"note_template_id", nullptr}, {"template_applies", true}};
  return nullptr;
}

bool handle(bridge::Invocation& inv) {
  g_calls.push({inv.cmd, inv.origin.webview, inv.args});
  if (inv.cmd == "test_echo") {
    inv.resolver->resolve(inv.args);
    return true;
  }
  if (inv.cmd.rfind("test_", 0) == 0 || !answer_for(inv.cmd).is_null()) {
    inv.resolver->resolve(answer_for(inv.cmd));
    return true;
  }
  return false;
}

// Runs `f` on the main thread and waits for its result.
template <class F>
auto on_main(F f) {
  return call_on_main(*g_shell, std::move(f));
}

std::vector<Call> calls_of(const std::string& cmd, const std::string& view) {
  std::vector<Call> out;
  for (auto& c : g_calls.list())
    if (c.cmd == cmd && c.webview == view) out.push_back(c);
  return out;
}

bool wait_call(const std::string& cmd, const std::string& view, std::size_t n = 1,
               std::chrono::milliseconds limit = 20000ms) {
  return g_calls.wait_until(
      [&](const std::vector<Call>& v) {
        std::size_t k = 0;
        for (auto& c : v) k += c.cmd == cmd && c.webview == view;
        return k >= n;
      },
      limit);
}

// Evaluates `expr` in the page and waits for its value, reported through the bridge. A page
// still loading has no bridge yet: the probe is asked again until one answers.
json::Value probe(const std::string& view, const std::string& expr) {
  static std::atomic<int> next{0};
  auto find = [](const std::vector<Call>& v, const std::string& tag) -> const Call* {
    for (auto& c : v)
      if (c.cmd == "test_probe" && c.args.value("tag", "") == tag) return &c;
    return nullptr;
  };
  for (int attempt = 0; attempt < 60; ++attempt) {
    std::string tag = "p" + std::to_string(++next);
    std::string script = "window.__velmorinIpc && Promise.resolve().then(() => (" + expr +
                         ")).then((value) => window.__velmorinIpc.invoke('test_probe', {tag: " +
                         json::compact(json::Value(tag)) + ", value}));";
    EXPECT_TRUE(on_main([&] { return g_shell->webview(view)->evaluate(script); }));
    if (g_calls.wait_until([&](const std::vector<Call>& v) { return find(v, tag) != nullptr; },
                           500ms)) {
      auto all = g_calls.list();
      return find(all, tag)->args["value"];
    }
  }
  ADD_FAILURE() << "no answer from " << view << " to " << expr;
  return nullptr;
}

std::vector<std::string> faults(const std::string& view) {
  std::vector<std::string> out;
  for (auto& c : calls_of("test_fault", view)) out.push_back(c.args.value("what", ""));
  return out;
}

void open_page(const std::string& label, const std::string& page, bool panel = false) {
  auto made = on_main([&]() -> Result<void> {
    if (panel) return overlay::get_or_build(*g_shell).take() ? ok() : Error("no bar");
    os::WindowOptions w;
    w.label = label;
    w.title = label;
    w.inner_size = {900, 700};
    VTRY(g_shell->create_window(w));
    os::WebViewOptions v;
    v.label = label;
    v.url = page;
    VTRY(g_shell->add_webview(label, v));
    return ok();
  });
  ASSERT_TRUE(made) << made.error().chain();
}

// The X server's view of a window found by its title.
std::string x_query(const std::string& tool, const std::string& title,
                    const std::vector<std::string>& more = {}) {
  auto program = os::find_program(tool);
  if (!program) return "";
  std::vector<std::string> args = {"-name", title};
  args.insert(args.end(), more.begin(), more.end());
  auto r = os::run_captured(*program, args);
  return r ? r->out : "";
}

int x_field(const std::string& info, const std::string& name) {
  std::smatch m;
  std::regex re(name + R"(:\s+(-?\d+))");
  return std::regex_search(info, m, re) ? std::stoi(m[1]) : -99999;
}

TEST(Shell, PagesLoadOnTheOwnOriginAndTalkBothWays) {
  // The route is asked before the main page exists, as start-up does at the first opening.
  ASSERT_TRUE(g_shell->emit_to("main", "app://navigate", R"("update")"));
  open_page("main", "/index.html");
  open_page("overlay", "/overlay.html", true);
  open_page("strip", "/strip.html");

  // Each page's own start-up calls reach the handler and their answers settle them: the main
  // page goes on from "account" to the route, the bar from its subscriptions to "bar".
  ASSERT_TRUE(wait_call("account", "main", 2));
  ASSERT_TRUE(wait_call("bar", "overlay"));
  EXPECT_EQ(probe("main", "location.origin"), "velmorin://localhost");
  EXPECT_EQ(probe("strip", "location.href"), "velmorin://localhost/strip.html");
  // The kept route shows its view: answered, then delivered, then honoured by the page.
  EXPECT_EQ(probe("main",
                  "new Promise((r) => setTimeout(r, 300)).then(() => "
                  "!document.getElementById('view-update').hidden)"),
            true);
  // A call from the strip settles with the handler's answer.
  EXPECT_EQ(probe("strip", "window.__velmorinIpc.invoke('test_echo', {n: 41})"),
            (json::Value{{"n", 41}}));

  // The engine's status reaches the bar through the shell's emit.
  overlay::ShellPages pages(std::shared_ptr<os::Shell>(g_shell, [](os::Shell*) {}));
  ASSERT_TRUE(pages.emit(dictation::kStateEvent, R"({"status":"listening"})"));
  EXPECT_EQ(probe("overlay", "document.getElementById('bar').dataset.status"), "listening");

  // The pages' colour scheme follows the shell's.
  for (auto [scheme, dark] : {std::pair{os::ColorScheme::Dark, true},
                              std::pair{os::ColorScheme::Light, false}}) {
    on_main([scheme = scheme] { g_shell->set_color_scheme(scheme); });
    json::Value seen;
    for (int i = 0; i < 50 && seen != dark; ++i) {
      seen = probe("strip", "matchMedia('(prefers-color-scheme: dark)').matches");
      if (seen != dark) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, dark);
  }

  // Page console lines meant for the log reach it through the bridge.
  log::Capture captured;
  probe("overlay", "(console.error('copy_dictation failed', 'no clipboard'), 0)");
  EXPECT_TRUE(captured.contains("[velmorin_desktop_lib::page][ERROR] overlay: copy_dictation "
                                "failed no clipboard"))
      << captured.text();

  for (auto view : {"main", "overlay", "strip"}) EXPECT_TRUE(faults(view).empty()) << view;
  // A violation would have been seen: an inline script is refused by the policy.
  probe("strip", "(() => { const s = document.createElement('script');"
                 "s.textContent = '1'; document.head.append(s); return 0; })()");
  EXPECT_TRUE(g_calls.wait_until([](const std::vector<Call>& v) {
    for (auto& c : v)
      if (c.cmd == "test_fault" && c.webview == "strip") return true;
    return false;
  }));
  auto f = faults("strip");
  ASSERT_FALSE(f.empty());
  EXPECT_NE(f[0].find("violation script-src"), std::string::npos) << f[0];
}

TEST(Shell, CallsFromAViewOffTheOwnOriginAreRefused) {
  auto made = on_main([]() -> Result<void> {
    VTRY(g_shell->create_window({.label = "foreign", .title = "foreign"}));
    os::WebViewOptions v;
    v.label = "foreign";
    v.url = "about:blank";
    VTRY(g_shell->add_webview("foreign", v));
    return ok();
  });
  ASSERT_TRUE(made) << made.error().chain();
  auto committed = [] {
    return on_main([] { return g_shell->webview("foreign")->url().value_or(""); });
  };
  for (int i = 0; i < 200 && committed() != "about:blank"; ++i) std::this_thread::sleep_for(20ms);
  const std::string post =
      "window.webkit.messageHandlers.velmorin.postMessage("
      "JSON.stringify({id: 1, cmd: 'test_foreign', args: {}}));";
  ASSERT_TRUE(on_main([&] { return g_shell->webview("foreign")->evaluate(post); }));
  // The same view on the own origin is heard: the first message was refused, not lost.
  ASSERT_TRUE(on_main([] { return g_shell->webview("foreign")->navigate("/strip.html"); }));
  EXPECT_EQ(probe("foreign", "location.origin"), "velmorin://localhost");
  ASSERT_TRUE(on_main([&] { return g_shell->webview("foreign")->evaluate(post); }));
  ASSERT_TRUE(wait_call("test_foreign", "foreign"));
  EXPECT_EQ(calls_of("test_foreign", "foreign").size(), 1u);
}

TEST(Shell, StripAsksAreCancelledAndHandedToTheMainThread) {
  auto made = on_main([]() -> Result<void> {
    VTRY(g_shell->create_window({.label = "asks", .title = "asks"}));
    os::WebViewOptions v;
    v.label = "asks";
    v.url = "/strip.html";
    v.navigation = [](const os::NavigationRequest& r) {
      if (r.scheme != os::kAskScheme) return os::NavigationDecision::Allow;
      auto path = r.path;
      (void)g_shell->post([path, main = g_shell->on_main_thread()] {
        g_asks.push(path + (main && g_shell->on_main_thread() ? " on main" : " off main"));
      });
      return os::NavigationDecision::Cancel;
    };
    v.bounds = os::Bounds{0, 0, 800, 40};
    VTRY(g_shell->add_webview("asks", v));
    os::WebViewOptions below;
    below.label = "asks-below";
    below.url = "/strip.html";
    below.bounds = os::Bounds{0, 40, 800, 560};
    VTRY(g_shell->add_webview("asks", below));
    return g_shell->window("asks")->show();
  });
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(probe("asks", "location.pathname"), "/strip.html");
  // Two views in one window: the strip keeps its 40 points, the view below takes the rest.
  EXPECT_EQ(probe("asks", "window.innerHeight"), 40);
  EXPECT_EQ(probe("asks-below", "window.innerHeight"), 560);
  probe("asks", "(document.getElementById('settings').click(), 0)");
  ASSERT_TRUE(g_asks.wait_for_count(1));
  EXPECT_EQ(g_asks.list()[0], "/settings on main");
  EXPECT_EQ(probe("asks", "location.href"), "velmorin://localhost/strip.html");
}

TEST(Shell, BarIsAPanelPlacedAndGrownOnTheXServer) {
  ASSERT_TRUE(on_main([] { return overlay::show(*g_shell); }));
  std::string info;
  for (int i = 0; i < 100; ++i) {
    info = x_query("xwininfo", "Velmorin Dictation");
    if (x_field(info, "Height") == 132 && x_field(info, "Absolute upper-left Y") == 572) break;
    std::this_thread::sleep_for(50ms);
  }
  // Xvfb's one 1280 × 800 monitor at scale 1.
  EXPECT_EQ(x_field(info, "Absolute upper-left X"), 225) << info;
  EXPECT_EQ(x_field(info, "Absolute upper-left Y"), 572) << info;
  EXPECT_EQ(x_field(info, "Width"), 830) << info;
  EXPECT_EQ(x_field(info, "Height"), 132) << info;

  auto props = x_query("xprop", "Velmorin Dictation",
                       {"_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "WM_HINTS"});
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_STICKY"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;

  // The picker grows it upwards, its bottom edge kept.
  overlay::set_picker_open(*g_shell, true);
  for (int i = 0; i < 100; ++i) {
    info = x_query("xwininfo", "Velmorin Dictation");
    if (x_field(info, "Height") == 440 && x_field(info, "Absolute upper-left Y") == 264) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(x_field(info, "Height"), 440) << info;
  EXPECT_EQ(x_field(info, "Absolute upper-left Y"), 572 + 132 - 440) << info;
  overlay::set_picker_open(*g_shell, false);
  overlay::hide(*g_shell);
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    hidden = on_main([] { return !g_shell->window("overlay")->is_visible().value_or(true); });
    if (!hidden) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hidden);
}

TEST(Shell, HiddenMainPageKeepsItsPollEvery1500Ms) {
  ASSERT_TRUE(wait_call("account", "main", 2));
  ASSERT_TRUE(on_main([] { return g_shell->window("main")->show(); }));
  ASSERT_TRUE(on_main([] { return g_shell->emit_to("main", "app://navigate", R"("settings")"); }));
  ASSERT_TRUE(wait_call("permissions", "main"));
  ASSERT_TRUE(on_main([] { return g_shell->window("main")->hide(); }));
  for (int i = 0; i < 100 && probe("main", "document.visibilityState") != "hidden"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(probe("main", "document.visibilityState"), "hidden");
  // WebKit would slow them to every 2 s after a few seconds; the page's own 1.5 s is kept.
  auto from = g_calls.size();
  std::this_thread::sleep_for(20s);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& t : g_calls.timed(from))
    if (t.value.cmd == "permissions" && t.value.webview == "main") at.push_back(t.at);
  ASSERT_GE(at.size(), 8u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < at.size(); ++i)
    gaps.push_back(std::chrono::duration<double>(at[i] - at[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 1.8) << "median gap between polls";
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
  options.page_scripts = {test::kWatch};
  auto shell = os::make_gtk_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  test::g_shell = shell->get();
  test::g_shell->set_command_handler(test::handle);
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    test::g_shell->request_exit(0);
  });
  test::g_shell->run();
  tests.join();
  return result;
}
