/*
 * Runs the page bridge against a fake shell with the built-in permission table: which events reach
 * which page, which calls are admitted, and how each is answered. A test sends a message as a
 * view, drains the shell's main-thread queue, then reads back what that view received, either an
 * answer to a call (settled) or an event (delivered). The last test leaves the pages out and
 * follows work posted to the main thread before and after the loop ends.
 */
#include "bridge/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"
#include "context/permissions.hpp"
#include "support/fake_os_shell.hpp"

namespace velmorin::test {
namespace {

// Resolved once, on first use. It is static because shells are given its address, so it has to
// outlive each of them.
const context::PermissionTable& table() {
  static const context::PermissionTable t = [] {
    auto r = context::PermissionTable::resolve(context::built_in().grants,
                                               context::shell_manifests());
    EXPECT_TRUE(r) << r.error().chain();
    return r.take();
  }();
  return t;
}

// The four views of the program: main, bar, and the web-app window's strip and site.
struct Pages : ::testing::Test {
  FakeOsShell shell{&table()};
  void SetUp() override {
    for (auto [window, view, kind, url] :
         {std::tuple{"main", "main", os::ViewKind::Local, "/index.html"},
          std::tuple{"overlay", "overlay", os::ViewKind::Local, "/overlay.html"},
          std::tuple{"webapp", "webapp-strip", os::ViewKind::Local, "/strip.html"},
          std::tuple{"webapp", "webapp-site", os::ViewKind::Site, "https://app.example/"}}) {
      // The label "webapp" comes up twice: the first round creates the window, the second adds the
      // site's view to it.
      if (!shell.window(window)) {
        ASSERT_TRUE(shell.create_window({.label = window}));
      }
      os::WebViewOptions o;
      o.label = view;
      o.kind = kind;
      o.url = url;
      ASSERT_TRUE(shell.add_webview(window, o));
    }
  }
  // Sends the call a page makes to subscribe. The id is the call's own number, which comes back in
  // the answer; it does not name the subscription.
  void listen(const std::string& view, std::int64_t id, const std::string& event) {
    shell.call(view, id, "event:listen", {{"event", event}});
  }
};

TEST_F(Pages, KeptRouteReachesTheMainPageRightAfterItsListenIsAnswered) {
  // The payload is JSON text, hence the quotes inside the raw string. Neither route has a listener
  // yet, and the second replaces the first, so "onboarding" is not seen again.
  ASSERT_TRUE(shell.emit_to("main", "app://navigate", R"("onboarding")"));
  ASSERT_TRUE(shell.emit_to("main", "app://navigate", R"("settings")"));
  shell.drain();
  EXPECT_TRUE(shell.received("main").empty());

  listen("main", 3, "app://navigate");
  auto got = shell.received("main");
  ASSERT_EQ(got.size(), 2u);
  // The answer first, then the last route asked; delivered in the other order the page drops it.
  ASSERT_TRUE(got[0].settled);
  EXPECT_EQ(got[0].settled->id, 3);
  EXPECT_TRUE(got[0].settled->ok);
  EXPECT_TRUE(got[0].settled->value.is_null());
  ASSERT_TRUE(got[1].delivered);
  EXPECT_EQ(got[1].delivered->event, "app://navigate");
  EXPECT_EQ(got[1].delivered->payload, "settings");

  // Kept once: a reloaded page that listens again gets its answer only; a route asked while it
  // listens goes straight to it.
  shell.fake_webview("main")->scripts.clear();
  // The reload ends the old page's subscription, so the page has to listen again. Had "settings"
  // still been kept, it would arrive as a third message beside the answer and "update".
  ASSERT_TRUE(shell.webview("main")->reload());
  listen("main", 1, "app://navigate");
  ASSERT_TRUE(shell.emit_to("main", "app://navigate", R"("update")"));
  shell.drain();
  got = shell.received("main");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].settled);
  ASSERT_TRUE(got[1].delivered);
  EXPECT_EQ(got[1].delivered->payload, "update");

  // Other events are never kept.
  ASSERT_TRUE(shell.emit_to("overlay", "dictation://state", R"({"status":"idle"})"));
  shell.drain();
  listen("overlay", 1, "dictation://state");
  // The one message is the answer to the listen; the state sent before it is gone.
  EXPECT_EQ(shell.received("overlay").size(), 1u);
}

TEST_F(Pages, ARouteToEveryPageIsHeardWhereListenedAndKeptWhereNot) {
  listen("overlay", 1, "app://navigate");
  // One emit is handled per page: the bar listens and hears both routes, while for the main page
  // just the last is kept.
  ASSERT_TRUE(shell.emit("app://navigate", R"("onboarding")"));
  ASSERT_TRUE(shell.emit("app://navigate", R"("settings")"));
  shell.drain();
  ASSERT_EQ(shell.events("overlay").size(), 2u);
  EXPECT_EQ(shell.events("overlay")[1].payload, "settings");
  EXPECT_TRUE(shell.events("main").empty());

  // The main page, not listening yet, gets the last route once it listens, after its answer.
  listen("main", 4, "app://navigate");
  auto got = shell.received("main");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].settled);
  EXPECT_EQ(got[0].settled->id, 4);
  ASSERT_TRUE(got[1].delivered);
  EXPECT_EQ(got[1].delivered->payload, "settings");
  // The bar, which heard it, has nothing kept.
  listen("overlay", 2, "app://navigate");
  // Still the two from before. A route kept although it had been heard would make three.
  EXPECT_EQ(shell.events("overlay").size(), 2u);
}

TEST_F(Pages, EventsReachListeningLocalPagesOnlyInTheOrderSent) {
  listen("overlay", 1, "dictation://state");
  listen("main", 1, "dictation://bar");
  // The site cannot listen at all, and would not be told if it could.
  listen("webapp-site", 1, "dictation://state");
  // The refusal is itself an answer, so the site's page learns that its listen failed.
  ASSERT_EQ(shell.answers("webapp-site").size(), 1u);
  EXPECT_FALSE(shell.answers("webapp-site")[0].ok);

  for (auto s : {"preparing", "listening", "processing", "idle"})
    ASSERT_TRUE(shell.emit("dictation://state", json::compact(json::Value{{"status", s}})));
  ASSERT_TRUE(shell.emit("dictation://bar", "null"));
  shell.drain();

  auto bar = shell.events("overlay");
  ASSERT_EQ(bar.size(), 4u);
  std::vector<std::string> order;
  for (auto& e : bar) order.push_back(e.payload["status"]);
  EXPECT_EQ(order, (std::vector<std::string>{"preparing", "listening", "processing", "idle"}));
  ASSERT_EQ(shell.events("main").size(), 1u);
  EXPECT_EQ(shell.events("main")[0].event, "dictation://bar");
  EXPECT_TRUE(shell.events("webapp-site").empty());
  EXPECT_TRUE(shell.events("webapp-strip").empty());

  // Unlisten is idempotent and stops delivery; a payload that is not JSON is refused unsent.
  shell.call("overlay", 2, "event:unlisten", {{"event", "dictation://state"}});
  shell.call("overlay", 3, "event:unlisten", {{"event", "dictation://state"}});
  // Answer 0 belongs to the first listen; 1 and 2 are the two unlistens, the second of which had
  // nothing left to remove and still succeeds.
  EXPECT_TRUE(shell.answers("overlay")[1].ok && shell.answers("overlay")[2].ok);
  // An event with no listener counts as sent. The next one fails because its payload is not JSON,
  // and the bar's count stays at four after both.
  ASSERT_TRUE(shell.emit("dictation://state", "{}"));
  EXPECT_FALSE(shell.emit("dictation://state", "{status: idle"));
  shell.drain();
  EXPECT_EQ(shell.events("overlay").size(), 4u);

  // A record reaches the page with its keys in the order it wrote them.
  ASSERT_TRUE(shell.emit("dictation://bar", R"({"visible":true,"status":"idle","level":0})"));
  shell.drain();
  ASSERT_EQ(shell.events("main").size(), 2u);
  // The raw text is compared, which pins the key order as well as the values.
  EXPECT_EQ(shell.events("main")[1].text, R"({"visible":true,"status":"idle","level":0})");
}

TEST_F(Pages, CallsAreAdmittedRefusedOrNotFound) {
  std::vector<std::string> handled;
  // Returning false says that the command is not known here, and the caller is then told "command
  // not found". The list records who called and with which arguments, so it also shows which calls
  // got as far as the handler.
  shell.set_command_handler([&](bridge::Invocation& inv) {
    if (inv.cmd != "account") return false;
    handled.push_back(inv.origin.window + "/" + inv.origin.webview + " " + json::compact(inv.args));
    inv.resolver->resolve({{"signed_in", false}});
    return true;
  });
  struct Case {
    std::string view;
    std::string message;
    bool ok;
    json::Value value;
  };
  // Each row goes through the checks in turn. A command outside the view's permissions is refused
  // by name with window and view; an admitted one that nothing implements is "command not found";
  // arguments of the wrong shape are named in the error. os:platform and window:start_dragging
  // succeed although the handler above declines them.
  const std::vector<Case> cases = {
      {"main", R"({"id":1,"cmd":"account"})", true, {{"signed_in", false}}},
      {"webapp-strip", R"({"id":2,"cmd":"account","args":null})", true, {{"signed_in", false}}},
      {"webapp-site", R"({"id":3,"cmd":"account"})", false,
       R"(account not allowed on window "webapp", web view "webapp-site")"},
      {"main", R"({"id":4,"cmd":"sign_in"})", false, "command not found"},
      {"main", R"({"id":5,"cmd":"account","args":[1]})", false,
       "invalid args `args` for command `account`: expected an object, found a list"},
      {"main", R"({"id":6,"cmd":"os:platform"})", true, "linux"},
      // In the table but data only, and not in the table at all.
      {"main", R"({"id":7,"cmd":"window:inner_size"})", false, "command not found"},
      {"overlay", R"({"id":8,"cmd":"updater:check"})", false,
       R"(updater:check not allowed on window "overlay", web view "overlay")"},
      {"webapp-strip", R"({"id":9,"cmd":"event:listen","args":{"event":"x"}})", false,
       R"(event:listen not allowed on window "webapp", web view "webapp-strip")"},
      {"webapp-strip", R"({"id":10,"cmd":"window:start_dragging"})", true, nullptr},
      {"webapp-strip", R"({"id":11,"cmd":"window:toggle_maximize"})", false,
       R"(window:toggle_maximize not allowed on window "webapp", web view "webapp-strip")"},
      {"main", R"({"id":12,"cmd":"event:listen","args":{}})", false,
       "invalid args `event` for command `event:listen`: missing required key"},
      {"main", R"({"id":13,"cmd":"event:listen","args":{"event":4}})", false,
       "invalid args `event` for command `event:listen`: expected a string, found an integer"},
      {"main", R"({"id":14,"cmd":7})", false, "command not found"},
  };
  for (const auto& c : cases) {
    // Clearing the recorded scripts first makes the count of one below belong to this call alone.
    shell.fake_webview(c.view)->scripts.clear();
    shell.send(c.view, c.message);
    shell.drain();
    auto a = shell.answers(c.view);
    ASSERT_EQ(a.size(), 1u) << c.message;
    EXPECT_EQ(a[0].ok, c.ok) << c.message;
    EXPECT_EQ(a[0].value, c.value) << c.message;
  }
  // Two of the calls reached the handler. Arguments left out and arguments given as null both
  // arrive there as an empty object.
  EXPECT_EQ(handled, (std::vector<std::string>{"main/main {}", "webapp/webapp-strip {}"}));
  EXPECT_EQ(shell.fake_window("webapp")->drags, 1);

  // Nothing to answer to: no integer id.
  for (auto bad : {R"({"cmd":"account"})", R"({"id":"1","cmd":"account"})", "[1]", "{",
                   R"({"id":1.5,"cmd":"account"})", R"({"id":18446744073709551615})"}) {
    shell.fake_webview("main")->scripts.clear();
    shell.send("main", bad);
    shell.drain();
    // An answer needs an integer id to be matched to its call. The last sample,
    // 18446744073709551615, is 2^64 - 1 and does not fit a signed 64-bit id.
    EXPECT_TRUE(shell.received("main").empty()) << bad;
  }
  // A page that navigated off the own origin is no longer local.
  shell.fake_webview("main")->committed = "https://elsewhere.example/index.html";
  shell.fake_webview("main")->scripts.clear();
  shell.send("main", R"({"id":20,"cmd":"account"})");
  shell.drain();
  ASSERT_EQ(shell.answers("main").size(), 1u);
  // The same call from the same view succeeded as id 1, so the right depends on the address the
  // view shows now and not on its label alone.
  EXPECT_FALSE(shell.answers("main")[0].ok);
}

TEST_F(Pages, CallsLongerThanTheBoundAreRefusedUnread) {
  int handled = 0;
  shell.set_command_handler([&](bridge::Invocation& inv) {
    ++handled;
    inv.resolver->resolve(nullptr);
    return true;
  });
  // The filler alone is as long as the bound, so whatever JSON is wrapped around it puts the
  // message over.
  const std::string big(bridge::kMessageLimit, 'm');
  const std::string refusal =
      "invalid args `args` for command `set_microphone`: longer than the 65536 bytes a call may "
      "carry";
  struct Case {
    std::string message;
    std::optional<std::string> refused;  // none: not answered at all
  };
  // The refusal still has to find the id and the command, wherever they stand in the object. With
  // an id but no command the answer is "command not found". A repeated id, a string id or an
  // object inside a list gives nothing to answer to, so the call is dropped in silence.
  const std::vector<Case> cases = {
      // As the transport writes it, and with the arguments first.
      {R"({"id":1,"cmd":"set_microphone","args":{"id":")" + big + R"("}})", refusal},
      {R"({"args":{"id":")" + big + R"("},"cmd":"set_microphone","id":2})", refusal},
      {R"({"id":3,"args":[")" + big + R"("]})", "command not found"},
      // No id to answer to before the end, or none that counts.
      {R"({"cmd":"set_microphone","args":{"id":")" + big + R"("}})", std::nullopt},
      {R"({"id":4,"id":5,"cmd":"set_microphone","args":{"id":")" + big + R"("}})", std::nullopt},
      {R"({"id":"6","cmd":"set_microphone","args":{"id":")" + big + R"("}})", std::nullopt},
      {R"([{"id":7,"cmd":"set_microphone","args":")" + big + R"("}])", std::nullopt},
      {R"({"console":"warn","text":")" + big + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The messages are over 64 KiB, so a failure shows their first 40 characters.
    SCOPED_TRACE(c.message.substr(0, 40));
    shell.fake_webview("main")->scripts.clear();
    shell.send("main", c.message);
    shell.drain();
    auto a = shell.answers("main");
    if (!c.refused) {
      EXPECT_TRUE(a.empty());
      continue;
    }
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].ok);
    EXPECT_EQ(a[0].value, *c.refused);
  }
  EXPECT_EQ(handled, 0);

  // Up to the bound, a call is read and run.
  std::string fits = R"({"id":9,"cmd":"set_microphone","args":{"id":""}})";
  // The text ends in a quote and two braces, so size - 3 lies between the two quotes of the empty
  // id. The filler brings the length to exactly kMessageLimit, which shows that the bound itself
  // is still allowed.
  fits.insert(fits.size() - 3, bridge::kMessageLimit - fits.size(), 'm');
  shell.fake_webview("main")->scripts.clear();
  shell.send("main", fits);
  shell.drain();
  ASSERT_EQ(shell.answers("main").size(), 1u);
  EXPECT_TRUE(shell.answers("main")[0].ok);
  EXPECT_EQ(handled, 1);
}

TEST_F(Pages, EveryCallIsAnsweredExactlyOnceFromAnyThread) {
  // Holding the resolvers past the handler's return lets a call be answered later and from other
  // threads.
  std::vector<std::shared_ptr<bridge::Resolver>> kept;
  shell.set_command_handler([&](bridge::Invocation& inv) {
    kept.push_back(inv.resolver);
    if (inv.cmd == "restart_app") return true;  // never answered
    if (inv.cmd == "now") {
      // The first answer wins; the reject after it has no effect.
      inv.resolver->resolve(1);
      inv.resolver->reject("late");
      return true;
    }
    // True for "later" means that the handler has taken the call, though no answer exists yet.
    return inv.cmd == "later";
  });
  shell.call("main", 1, "now");
  shell.call("main", 2, "restart_app");
  shell.send("main", R"({"id":3,"cmd":"later"})");
  ASSERT_EQ(kept.size(), 3u);
  // Eight threads race to settle call 3, the odd ones resolving and the even ones rejecting. Which
  // of them wins is open, so further down just the id is checked and not the value.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([r = kept[2], i] {
      if (i % 2) r->resolve(i);
      else r->reject("no");
    });
  for (auto& t : threads) t.join();
  shell.drain();
  auto a = shell.answers("main");
  // Calls 1 and 3 are answered once each; call 2 stays open, as its handler left it.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].id, 1);
  EXPECT_EQ(a[0].value, 1);
  EXPECT_EQ(a[1].id, 3);
  // A handler that knows the command but returns false is answered "command not found" once.
  shell.set_command_handler([](bridge::Invocation& inv) {
    inv.resolver->reject("first");
    return false;
  });
  shell.call("main", 4, "x");
  ASSERT_EQ(shell.answers("main").size(), 3u);
  // The handler's own reject came first and stands. The "command not found" that a false return
  // leads to finds the call already settled.
  EXPECT_EQ(shell.answers("main")[2].value, "first");
}

TEST(FakeOsShellLoop, PostingAfterTheLoopEndedIsRefusedAndOnMainGivesUp) {
  FakeOsShell shell;
  // Declared after the shell, so it is destroyed before it; the spawned tasks hold a reference to
  // the shell.
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::oneshot<Result<int>>();
  auto [tx2, rx2] = rt::oneshot<Result<int>>();
  std::atomic<bool> ran_on_main{false};
  runtime.spawn([](FakeOsShell& s, rt::OneshotSender<Result<int>> out,
                   std::atomic<bool>& flag) -> rt::Task<void> {
    auto step = os::on_main(s, [&s, &flag] {
      flag = s.on_main_thread();
      return 7;
    });
    out.send(co_await std::move(step));
  }(shell, std::move(tx), ran_on_main));
  // The task's post is waiting in the queue; the main thread runs it when it drains.
  while (shell.drain() == 0) std::this_thread::yield();
  // Waiting here is possible only after the drain above has run the step. This thread plays the
  // main thread, so blocking earlier would leave the task's post in the queue for good.
  auto first = rx.recv_blocking();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 7);
  EXPECT_TRUE(ran_on_main);

  std::atomic<bool> posted{false};
  runtime.spawn([](FakeOsShell& s, rt::OneshotSender<Result<int>> out,
                   std::atomic<bool>& p) -> rt::Task<void> {
    auto step = os::on_main(s, [] { return 8; });
    // Set before the await, so the test can end the loop while this task is still on its way to an
    // answer. The queue is not drained in between, so the step that returns 8 does not run.
    p = true;
    out.send(co_await std::move(step));
  }(shell, std::move(tx2), posted));
  while (!posted) std::this_thread::yield();
  shell.end_loop();
  auto second = rx2.recv_blocking();
  ASSERT_TRUE(second);
  // The outer optional holds a value because the task did send something; what it sent is the
  // error. An empty outer one would mean that the task was dropped without answering.
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), os::kLoopEnded);

  auto late = shell.post([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), os::kLoopEnded);
  // Emitting needs the main loop too, so it fails once the loop has ended.
  EXPECT_FALSE(shell.emit("dictation://state", "null"));
}

}  // namespace
}  // namespace velmorin::test
