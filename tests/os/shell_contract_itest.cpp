// The shell's contract, held alike by the GTK shell and by the tests' fake of it: window, web
// view and desktop calls are made on the main thread, to a window or view that is still there.
// From another thread, or once the window is gone, each call is refused the same way and
// changes nothing.
//
// GTK's loop runs on the process's main thread, as in the program; the tests run on a thread of
// their own. The fake's main thread is the tests' thread, which built it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "os/shell.hpp"
#include "support/fake_os_shell.hpp"
#include "support/live_pages.hpp"
#include "support/main_thread_call.hpp"

namespace velmorin::test {
namespace {

// Set by the callback in main and read by gtk_side(); it does not own the shell.
os::Shell* g_gtk = nullptr;

// What a call gave: its error's message, "" when it went through.
template <class T>
std::string refusal(const Result<T>& r) {
  // Dropping the value lets calls with different result types share one table of functions that
  // return strings.
  return r ? std::string() : r.error().message();
}

template <class Target>
using CallTable = std::vector<std::pair<const char*, std::function<std::string(Target&)>>>;

// Every call of a window, each made with values it would take.
const CallTable<os::Window>& window_calls() {
  using W = os::Window;
  // Built once, at the first call. The table suits windows that refuse everything: run on a live
  // window from the main thread, request_close and destroy would end it.
  static const CallTable<W> calls = {
      {"show", [](W& w) { return refusal(w.show()); }},
      {"hide", [](W& w) { return refusal(w.hide()); }},
      {"is_visible", [](W& w) { return refusal(w.is_visible()); }},
      {"focus", [](W& w) { return refusal(w.focus()); }},
      {"minimize", [](W& w) { return refusal(w.minimize()); }},
      {"unminimize", [](W& w) { return refusal(w.unminimize()); }},
      {"is_minimized", [](W& w) { return refusal(w.is_minimized()); }},
      {"maximize", [](W& w) { return refusal(w.maximize()); }},
      {"unmaximize", [](W& w) { return refusal(w.unmaximize()); }},
      {"is_maximized", [](W& w) { return refusal(w.is_maximized()); }},
      {"toggle_maximize", [](W& w) { return refusal(w.toggle_maximize()); }},
      {"set_title", [](W& w) { return refusal(w.set_title("changed")); }},
      {"scale_factor", [](W& w) { return refusal(w.scale_factor()); }},
      {"inner_size", [](W& w) { return refusal(w.inner_size()); }},
      {"set_inner_size", [](W& w) { return refusal(w.set_inner_size({640, 480})); }},
      {"set_min_size", [](W& w) { return refusal(w.set_min_size(os::LogicalSize{320, 240})); }},
      {"outer_position", [](W& w) { return refusal(w.outer_position()); }},
      {"set_position", [](W& w) { return refusal(w.set_position({10, 10})); }},
      {"set_always_on_top", [](W& w) { return refusal(w.set_always_on_top(true)); }},
      {"set_background", [](W& w) { return refusal(w.set_background({1, 2, 3, 255})); }},
      {"start_dragging", [](W& w) { return refusal(w.start_dragging()); }},
      {"take_keyboard", [](W& w) { return refusal(w.take_keyboard()); }},
      {"give_keyboard_back", [](W& w) { return refusal(w.give_keyboard_back()); }},
      {"has_keyboard", [](W& w) { return refusal(w.has_keyboard()); }},
      {"request_close", [](W& w) { return refusal(w.request_close()); }},
      {"destroy", [](W& w) { return refusal(w.destroy()); }},
  };
  return calls;
}

const CallTable<os::WebView>& view_calls() {
  using V = os::WebView;
  // The callback of clear_site_data does nothing, because the refusal checked here is the returned
  // one.
  static const CallTable<V> calls = {
      {"url", [](V& v) { return refusal(v.url()); }},
      {"navigate", [](V& v) { return refusal(v.navigate("/overlay.html")); }},
      {"reload", [](V& v) { return refusal(v.reload()); }},
      {"evaluate", [](V& v) { return refusal(v.evaluate("1")); }},
      {"set_bounds", [](V& v) { return refusal(v.set_bounds({0, 0, 100, 100})); }},
      {"focus", [](V& v) { return refusal(v.focus()); }},
      {"clear_site_data", [](V& v) { return refusal(v.clear_site_data([](Result<void>) {})); }},
  };
  return calls;
}

// One shell under the contract: how a test reaches its main thread, and another thread.
struct Side {
  // Both runners must come back only once the function has ended: the tests capture locals by
  // reference and read them right after.
  os::Shell* shell = nullptr;
  std::function<void(const std::function<void()>&)> on_main;
  std::function<void(const std::function<void()>&)> off_main;
};

// The tests already run off GTK's main thread, so off_main simply calls the function, and on_main
// hands it to the loop's thread.
Side gtk_side() {
  return {g_gtk, [](const std::function<void()>& f) { call_on_main(*g_gtk, f); },
          [](const std::function<void()>& f) { f(); }};
}

// The mirror image of the GTK side: the caller is the main thread here, so off_main needs a thread
// of its own, joined at once. The one fake serves all its tests and is never deleted.
Side fake_side() {
  static auto* fake = new FakeOsShell();  // made on the tests' thread, its main thread
  return {fake, [](const std::function<void()>& f) { f(); },
          [](const std::function<void()>& f) { std::thread(f).join(); }};
}

// Each test runs once per shell, with the parameter picking the side, so an expectation here binds
// the real shell and the fake alike.
class ShellContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { side_ = std::string(GetParam()) == "gtk" ? gtk_side() : fake_side(); }

  // A window with one local view, both labelled `label`; main thread.
  std::pair<std::shared_ptr<os::Window>, std::shared_ptr<os::WebView>> make(
      const std::string& label) {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty pair returned. Callers have to check both pointers before using them.
    auto w = side_.shell->create_window(window_options(label));
    EXPECT_TRUE(w) << w.error().chain();
    if (!w) return {};
    auto v = side_.shell->add_webview(label, view_options(label));
    EXPECT_TRUE(v) << v.error().chain();
    if (!v) return {};
    return {w.take(), v.take()};
  }
  static os::WindowOptions window_options(const std::string& label) {
    os::WindowOptions o;
    o.label = label;
    o.title = label;
    return o;
  }
  static os::WebViewOptions view_options(const std::string& label) {
    os::WebViewOptions o;
    o.label = label;
    o.url = "/overlay.html";
    o.focus = false;
    return o;
  }

  Side side_;
};

TEST_P(ShellContract, OffTheMainThreadEveryCallIsRefusedAndChangesNothing) {
  os::Shell& shell = *side_.shell;
  std::shared_ptr<os::Window> window;
  std::shared_ptr<os::WebView> view;
  // std::tie fills the outer pointers, so the window and view can be used from the other thread
  // after this call has ended.
  side_.on_main([&] { std::tie(window, view) = make("contract-off"); });
  ASSERT_TRUE(window && view);

  side_.off_main([&] {
    EXPECT_FALSE(shell.on_main_thread());
    // destroy and request_close are in the table too, so the window being alive afterwards shows
    // that their refusal came before any effect.
    for (const auto& [name, call] : window_calls())
      EXPECT_EQ(call(*window), os::kOffMainThread) << "window " << name;
    for (const auto& [name, call] : view_calls())
      EXPECT_EQ(call(*view), os::kOffMainThread) << "web view " << name;
    EXPECT_EQ(refusal(shell.create_window(window_options("contract-more"))), os::kOffMainThread);
    EXPECT_EQ(refusal(shell.add_webview("contract-off", view_options("contract-more"))),
              os::kOffMainThread);
    EXPECT_EQ(refusal(shell.show_message({}, [](bool) {})), os::kOffMainThread);
    EXPECT_EQ(refusal(shell.cursor_position()), os::kOffMainThread);
    // These three return no Result to carry a message, so they refuse by giving null or an empty
    // list, although the window, the view and the monitors are there.
    EXPECT_EQ(shell.window("contract-off"), nullptr);
    EXPECT_EQ(shell.webview("contract-off"), nullptr);
    EXPECT_TRUE(shell.monitors().empty());
  });

  side_.on_main([&] {
    EXPECT_TRUE(window->alive());
    EXPECT_TRUE(view->alive());
    // show was among the refused calls, so the window must still be hidden; the fallback of true
    // makes an error fail here too.
    EXPECT_EQ(window->is_visible().value_or(true), false);
    EXPECT_EQ(shell.window("contract-off"), window);
    EXPECT_EQ(shell.window("contract-more"), nullptr);
    EXPECT_EQ(shell.webview("contract-more"), nullptr);
    EXPECT_FALSE(shell.monitors().empty());
    // The shell outlives the test, so its window is closed and not left behind under its label.
    EXPECT_TRUE(window->destroy());
  });
}

TEST_P(ShellContract, OnAClosedWindowEveryCallIsRefused) {
  os::Shell& shell = *side_.shell;
  // Nothing here objects to a close request, so both ways must end the window before they return.
  const std::vector<std::pair<const char*, std::function<Result<void>(os::Window&)>>> closers = {
      {"destroy", [](os::Window& w) { return w.destroy(); }},
      {"request_close", [](os::Window& w) { return w.request_close(); }},
  };
  for (const auto& [how, close] : closers) {
    const std::string label = std::string("contract-") + how;
    // `close` comes from a structured binding, which some compilers do not let a lambda capture by
    // reference; the init capture makes a copy.
    side_.on_main([&, close = close] {
      auto [window, view] = make(label);
      // A failed ASSERT leaves only this lambda, so the other way of closing is still tried.
      ASSERT_TRUE(window && view);
      ASSERT_TRUE(close(*window));
      // The shared pointers keep the two objects valid after the window has gone, which is what
      // makes the calls below possible. The view ends with its window though nothing closed it by
      // itself.
      EXPECT_FALSE(window->alive());
      EXPECT_FALSE(view->alive());
      // This runs on the main thread, so the thread cannot be the reason for a refusal, and the
      // message must be the one for a window that is gone.
      for (const auto& [name, call] : window_calls())
        EXPECT_EQ(call(*window), os::kWindowGone) << "window " << name;
      for (const auto& [name, call] : view_calls())
        EXPECT_EQ(call(*view), os::kWebViewGone) << "web view " << name;
      EXPECT_EQ(shell.window(label), nullptr);
      EXPECT_EQ(shell.webview(label), nullptr);
      // The message names the window asked for, such as contract-destroy, and not the new view's
      // label.
      EXPECT_EQ(refusal(shell.add_webview(label, view_options(label + "-more"))),
                "there is no window labelled " + label);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellContract, ::testing::Values("gtk", "fake"),
                         [](const ::testing::TestParamInfo<const char*>& shell) {
                           // Ends the test names in /gtk and /fake where GoogleTest would
                           // otherwise put /0 and /1.
                           return std::string(shell.param);
                         });

}  // namespace
}  // namespace velmorin::test

// The callback has to store the shell before the first GTK test runs, as gtk_side() reads the
// pointer in SetUp.
int main(int argc, char** argv) {
  return velmorin::test::main_beside_pages(
      argc, argv, [](velmorin::os::Shell& shell) { velmorin::test::g_gtk = &shell; });
}
