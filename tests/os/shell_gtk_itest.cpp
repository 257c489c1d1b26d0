// The shell in real WebKitGTK on the test X server: the three pages on the own origin under
// their policy, the bridge both ways, the kept route, admission by address, the strip's asks,
// timers of a hidden page, which local pages share a web process, the painting buffers a closed
// window gives back, and the bar panel as the X server sees it.
//
// GTK's loop runs on the process's main thread, as in the program; the tests run on a thread of
// their own and reach the windows through the main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "support/eventually.hpp"
#include "support/fake_ports.hpp"
#include "support/live_pages.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

os::Shell* g_shell = nullptr;
LivePages* g_pages = nullptr;

Calls<std::string> g_asks;

// The records as the commands write them, keys in their declared order.
json::Ordered answer_for(const std::string& cmd) {
  if (cmd == "account")
    return {{"signed_in", true},        {"email", "ana@clinic.example"},
            {"full_name", "Ana Ruiz"},  {"base_url", "https://app.velmorin.com"},
            {"onboarding_complete", true}, {"ai_cleanup", true},
            {"sounds", true},           {"theme", "dark"},
            {"save_dictations", false}, {"start_at_login", false},
            {"hotkey", {{"key", "Fn"}, {"modifiers", json::Ordered::array()}, {"label", "Fn (globe)"},
                        {"types_text", false}, {"unavailable", false}}},
            {"double_tap_ms", 400},     {"hold_ms", 350}};
  if (cmd == "permissions")
    return {{"microphone", "granted"}, {"accessibility", "granted"}, {"platform", "macos"},
            {"needs_restart", false}};
  if (cmd == "microphones")
    return {{"devices", json::Ordered::array()}, {"selected", nullptr}, {"selected_name", nullptr},
            {"missing", false}};
  if (cmd == "templates")
    return {{"templates", json::Ordered::array()}, {"folders", json::Ordered::array()},
            {"note_template_id", nullptr}, {"loaded", true}};
  if (cmd == "update_status")
    return {{"available", false}, {"version", "0.1.17"}, {"current_version", "0.1.17"},
            {"notes", nullptr}, {"installing", false}, {"error", nullptr}};
  if (cmd == "bar")
    return {{"templates", json::Ordered::array()}, {"folders", json::Ordered::array()},
            {"note_template_id", nullptr}, {"template_applies", true}};
  return nullptr;
}

bool handle(bridge::Invocation& inv) {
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

struct PageOptions {
  bool panel = false;  // the bar, as the overlay builds it
  bool shown = false;  // its window shown at once, while the page loads
};

void open_page(const std::string& label, const std::string& page, PageOptions how = {}) {
  auto made = g_pages->on_main([&]() -> Result<void> {
    if (how.panel) return overlay::get_or_build(*g_shell).take() ? ok() : Error("no bar");
    os::WindowOptions w;
    w.label = label;
    w.title = label;
    w.inner_size = {900, 700};
    VTRY(g_shell->create_window(w));
    os::WebViewOptions v;
    v.label = label;
    v.url = page;
    VTRY(g_shell->add_webview(label, v));
    return how.shown ? g_shell->window(label)->show() : ok();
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
  // The bar first, as start-up builds it; the main page once the others have loaded, as the tray
  // first asks for it: shown at once, as the program builds it.
  ASSERT_TRUE(g_shell->emit_to("main", "app://navigate", R"("update")"));
  open_page("overlay", "/overlay.html", {.panel = true});
  open_page("strip", "/strip.html");
  // Each page's own start-up calls reach the handler and their answers settle them: the bar
  // goes on from its subscriptions to "bar", the main page from "account" to the route.
  ASSERT_TRUE(g_pages->wait_call("bar", "overlay"));
  ASSERT_EQ(g_pages->probe("strip", "location.pathname"), "/strip.html");
  open_page("main", "/index.html", {.shown = true});
  ASSERT_TRUE(g_pages->wait_call("account", "main", 2));
  EXPECT_EQ(g_pages->probe("main", "location.origin"), "velmorin://localhost");
  EXPECT_EQ(g_pages->probe("strip", "location.href"), "velmorin://localhost/strip.html");
  // The kept route shows its view: answered, then delivered, then honoured by the page.
  EXPECT_EQ(g_pages->probe("main",
                  "new Promise((r) => setTimeout(r, 300)).then(() => "
                  "!document.getElementById('view-update').hidden)"),
            true);
  // A call from the strip settles with the handler's answer.
  EXPECT_EQ(g_pages->probe("strip", "window.__velmorinIpc.invoke('test_echo', {n: 41})"),
            (json::Value{{"n", 41}}));

  // The engine's status reaches the bar through the shell's emit.
  overlay::ShellPages pages(std::shared_ptr<os::Shell>(g_shell, [](os::Shell*) {}));
  ASSERT_TRUE(pages.emit(dictation::kStateEvent, R"({"status":"listening"})"));
  EXPECT_EQ(g_pages->probe("overlay", "document.getElementById('bar').dataset.status"), "listening");

  // The pages' colour scheme follows the shell's.
  for (auto [scheme, dark] : {std::pair{os::ColorScheme::Dark, true},
                              std::pair{os::ColorScheme::Light, false}}) {
    g_pages->on_main([scheme = scheme] { g_shell->set_color_scheme(scheme); });
    json::Value seen;
    for (int i = 0; i < 50 && seen != dark; ++i) {
      seen = g_pages->probe("strip", "matchMedia('(prefers-color-scheme: dark)').matches");
      if (seen != dark) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, dark);
  }

  // Page console lines meant for the log reach it through the bridge.
  log::Capture captured;
  g_pages->probe("overlay", "(console.error('copy_dictation failed', 'no clipboard'), 0)");
  EXPECT_TRUE(captured.contains("[velmorin_desktop_lib::page][ERROR] overlay: copy_dictation "
                                "failed no clipboard"))
      << captured.text();

  for (auto view : {"main", "overlay", "strip"}) EXPECT_TRUE(g_pages->faults(view).empty()) << view;
  // A violation would have been seen: an inline script is refused by the policy.
  g_pages->probe("strip", "(() => { const s = document.createElement('script');"
                 "s.textContent = '1'; document.head.append(s); return 0; })()");
  EXPECT_TRUE(g_pages->calls.wait_until([](const std::vector<LivePages::Call>& v) {
    for (auto& c : v)
      if (c.cmd == "test_fault" && c.webview == "strip") return true;
    return false;
  }));
  auto f = g_pages->faults("strip");
  ASSERT_FALSE(f.empty());
  EXPECT_NE(f[0].find("violation script-src"), std::string::npos) << f[0];
}

// The processes this test program has started with that command name.
std::vector<int> children_named(const std::string& comm) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == comm)
      out.push_back(std::stoi(name));
  }
  return out;
}

// For each of `others`, whether its page runs in the web process of `busy`'s page. A web process
// runs its pages' scripts one at a time, in the order they were sent: a page of the same process
// takes its stamp only once `busy`'s loop is over; a page of another process takes it meanwhile.
std::vector<bool> share_process(const std::string& busy, const std::vector<std::string>& others) {
  constexpr const char* kSpin =
      "window.__spun = (() => { const from = Date.now(); while (Date.now() - from < 4000); "
      "return Date.now(); })();";
  constexpr const char* kStamp = "window.__stamped = Date.now();";
  auto sent = g_pages->on_main([&]() -> Result<void> {
    VTRY(g_shell->webview(busy)->evaluate(kSpin));
    for (const auto& o : others) VTRY(g_shell->webview(o)->evaluate(kStamp));
    return ok();
  });
  EXPECT_TRUE(sent) << sent.error().chain();
  const auto spun = g_pages->probe(busy, "window.__spun");
  std::vector<bool> out;
  for (const auto& o : others) {
    const auto stamped = g_pages->probe(o, "window.__stamped");
    EXPECT_TRUE(spun.is_number() && stamped.is_number()) << o << ": " << spun << ", " << stamped;
    out.push_back(stamped.is_number() && spun.is_number() &&
                  stamped.get<double>() >= spun.get<double>());
  }
  return out;
}

TEST(Shell, TheLocalPagesShareOneWebProcess) {
  // The bar, the main page and the strip of the test above, all loaded; the bar and the main
  // window shown. The main page was built on demand, shown while it loaded, as the tray does.
  ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->show(); }));
  ASSERT_EQ(g_pages->probe("strip", "location.pathname"), "/strip.html");
  EXPECT_EQ(g_pages->await_value("overlay", "document.visibilityState", "visible"), "visible");
  EXPECT_EQ(g_pages->await_value("main", "document.visibilityState", "visible"), "visible");
  EXPECT_EQ(share_process("overlay", {"strip", "main"}), (std::vector<bool>{true, true}));
  EXPECT_EQ(share_process("main", {"overlay", "strip"}), (std::vector<bool>{true, true}));
  EXPECT_EQ(children_named("WebKitWebProces").size(), 1u);
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->hide(); }));
  overlay::hide(*g_shell);
}

TEST(Shell, TheMainPageOutlivesBeingShownAndHiddenAgainBesideTheBar) {
  const auto processes = children_named("WebKitWebProces");
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->show(); }));
    ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
    ASSERT_EQ(g_pages->await_value("main", "document.visibilityState", "visible"), "visible");
    ASSERT_EQ(g_pages->await_value("overlay", "document.visibilityState", "visible"), "visible");
    ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->hide(); }));
    overlay::hide(*g_shell);
    ASSERT_EQ(g_pages->await_value("main", "document.visibilityState", "hidden"), "hidden");
  }
  // A web process that crashed would have been started anew, or its pages would answer no more.
  EXPECT_EQ(children_named("WebKitWebProces"), processes);
  EXPECT_EQ(g_pages->probe("main", "location.pathname"), "/index.html");
  EXPECT_EQ(g_pages->probe("overlay", "location.pathname"), "/overlay.html");
}

// This process's resident System V shared memory, in bytes: what the toolkit paints a window
// through on the X server, in segments it keeps for the frames to come.
double painting_buffers() {
  std::ifstream in("/proc/self/smaps");
  bool segment = false;
  double bytes = 0;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header begins with its address in lower-case hex; its fields are capitalised.
    const auto first = static_cast<unsigned char>(line.empty() ? 'X' : line[0]);
    if (std::isxdigit(first) && !std::isupper(first)) segment = line.find(" /SYSV") != std::string::npos;
    else if (segment && line.rfind("Rss:", 0) == 0) bytes += std::stod(line.substr(4)) * 1024.0;
  }
  return bytes;
}

TEST(Shell, ClosedWindowsKeepNoPaintingBuffers) {
  // A window of 900 x 700 paints through a few MB of them; all day long it is closed.
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->show(); }));
  ASSERT_EQ(g_pages->await_value("main", "document.visibilityState", "visible"), "visible");
  ASSERT_TRUE(eventually([] { return painting_buffers() >= 1024.0 * 1024.0; }))
      << "the window painted through " << painting_buffers() << " bytes";
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->hide(); }));
  EXPECT_TRUE(eventually([] { return painting_buffers() == 0; }, 10s))
      << painting_buffers() << " bytes kept";
  // The window paints again when it comes back.
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->show(); }));
  EXPECT_TRUE(eventually([] { return painting_buffers() >= 1024.0 * 1024.0; }));
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->hide(); }));
}

TEST(Shell, CallsFromAViewOffTheOwnOriginAreRefused) {
  auto made = g_pages->on_main([]() -> Result<void> {
    VTRY(g_shell->create_window({.label = "foreign", .title = "foreign"}));
    os::WebViewOptions v;
    v.label = "foreign";
    v.url = "about:blank";
    VTRY(g_shell->add_webview("foreign", v));
    return ok();
  });
  ASSERT_TRUE(made) << made.error().chain();
  auto committed = [] {
    return g_pages->on_main([] { return g_shell->webview("foreign")->url().value_or(""); });
  };
  for (int i = 0; i < 200 && committed() != "about:blank"; ++i) std::this_thread::sleep_for(20ms);
  const std::string post =
      "window.webkit.messageHandlers.velmorin.postMessage("
      "JSON.stringify({id: 1, cmd: 'test_foreign', args: {}}));";
  ASSERT_TRUE(g_pages->on_main([&] { return g_shell->webview("foreign")->evaluate(post); }));
  // The same view on the own origin is heard: the first message was refused, not lost.
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->webview("foreign")->navigate("/strip.html"); }));
  EXPECT_EQ(g_pages->probe("foreign", "location.origin"), "velmorin://localhost");
  ASSERT_TRUE(g_pages->on_main([&] { return g_shell->webview("foreign")->evaluate(post); }));
  ASSERT_TRUE(g_pages->wait_call("test_foreign", "foreign"));
  EXPECT_EQ(g_pages->calls_of("test_foreign", "foreign").size(), 1u);
}

TEST(Shell, StripAsksAreCancelledAndHandedToTheMainThread) {
  auto made = g_pages->on_main([]() -> Result<void> {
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
  EXPECT_EQ(g_pages->probe("asks", "location.pathname"), "/strip.html");
  // Two views in one window: the strip keeps its 40 points, the view below takes the rest.
  EXPECT_EQ(g_pages->probe("asks", "window.innerHeight"), 40);
  EXPECT_EQ(g_pages->probe("asks-below", "window.innerHeight"), 560);
  g_pages->probe("asks", "(document.getElementById('settings').click(), 0)");
  ASSERT_TRUE(g_asks.wait_for_count(1));
  EXPECT_EQ(g_asks.list()[0], "/settings on main");
  EXPECT_EQ(g_pages->probe("asks", "location.href"), "velmorin://localhost/strip.html");
}

TEST(Shell, BarIsAPanelPlacedAndGrownOnTheXServer) {
  ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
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
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_DESKTOP"), std::string::npos) << props;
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
    hidden = g_pages->on_main([] { return !g_shell->window("overlay")->is_visible().value_or(true); });
    if (!hidden) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hidden);
}

TEST(Shell, HiddenMainPageKeepsItsPollEvery1500Ms) {
  ASSERT_TRUE(g_pages->wait_call("account", "main", 2));
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->show(); }));
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->emit_to("main", "app://navigate", R"("settings")"); }));
  ASSERT_TRUE(g_pages->wait_call("permissions", "main"));
  ASSERT_TRUE(g_pages->on_main([] { return g_shell->window("main")->hide(); }));
  for (int i = 0; i < 100 && g_pages->probe("main", "document.visibilityState") != "hidden"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(g_pages->probe("main", "document.visibilityState"), "hidden");
  // WebKit would slow them to every 2 s after a few seconds; the page's own 1.5 s is kept.
  auto from = g_pages->calls.size();
  std::this_thread::sleep_for(20s);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& t : g_pages->calls.timed(from))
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
  static context::AppContext ctx = context::assemble_or_exit(assets::AssetTable::embedded());
  test::TempDir data;
  auto options = test::page_shell_options(ctx, data.path().string());
  auto shell = os::make_gtk_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  test::g_shell = shell->get();
  test::LivePages pages(*test::g_shell);
  test::g_pages = &pages;
  test::g_shell->set_command_handler(pages.handler(test::handle));
  return test::run_tests_beside(*test::g_shell);
}
