// The preference patch (clamps, address, modifiers, the binding, the push) and the hotkey
// recording on a wait moved by hand.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "commands/commands.hpp"
#include "config/file.hpp"
#include "hotkey/recognizer.hpp"
#include "platform/binding/binding.hpp"
#include "commands/rig.hpp"

namespace velmorin::test {
namespace {

namespace binding = platform::binding;

// The preferences of every push that reached the service, in arrival order.
std::vector<json::Value> pushes(const test::FakeService& service) {
  // One entry per recorded request, so the entry at index n - 1 belongs to the nth request.
  // Filtering or merging entries here would shift the numbering that wait_for_push relies on.
  std::vector<json::Value> out;
  for (const auto& r : service.requests_to("/api/v1/dictation/preferences"))
    out.push_back(r.json().value_or(json::Value())["preferences"]);
  return out;
}

// Waits for the nth push, counted from one since the service began recording. The count is not
// reset between calls, so a test that reuses its rig has to pass a growing n.
json::Value wait_for_push(const test::FakeService& service, std::size_t n) {
  // At most 500 rounds of 10 ms, about five seconds. The wait is on real time because a push may
  // arrive after the command has already been answered.
  for (int i = 0; i < 500 && pushes(service).size() < n; ++i)
    std::this_thread::sleep_for(10ms);
  auto all = pushes(service);
  // A shortfall gives a string, which equals none of the expected objects. The caller's comparison
  // then fails with readable text and the index stays in range. Pushes after the nth are not
  // noticed here.
  return all.size() >= n ? all[n - 1] : json::Value("<no push>");
}

// One change has to show up in four places with the same number: the answered view, the saved
// file, the running recognizer and the request to the service.
TEST(UpdatePreferences, DoubleTapWindowIsClampedStoredPushedAndLive) {
  // Pairs of asked and kept values. 100 is raised to 150 and 5000 is lowered to 1200; 400 lies
  // between and stays. The last two pairs sit exactly on the limits, which are themselves allowed.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{100, 150}, {5000, 1200}, {400, 400},
                                                           {150, 150}, {1200, 1200}};
  CommandsRig rig;
  rig.sign_in();
  // Starts at 400 and is placed in the state, so the command has a live recognizer to change. Its
  // two callbacks do nothing because only the window is looked at.
  auto recognizer = hotkey::Recognizer::create(400, [] { return false; }, [](hotkey::Gesture) {});
  rig.state->recognizer.set(recognizer);
  std::size_t n = 0;
  for (auto [asked, kept] : cases) {
    json::Value patch = {{"double_tap_ms", asked}};
    auto view = rig.answer("update_preferences", {{"patch", patch}});
    EXPECT_EQ(view["double_tap_ms"], kept) << asked;
    EXPECT_EQ(config::load().hotkey.double_tap_ms, kept) << asked;
    // Read from the same object that was installed before the loop, so a command that merely
    // swapped in a new recognizer would fail here.
    EXPECT_EQ(recognizer->double_tap_ms.load(), kept) << asked;
    // The push carries the kept value and not the asked one: for 5000 the service sees 1200. The
    // rig is shared by the cases, hence ++n.
    EXPECT_EQ(wait_for_push(*rig.service, ++n), json::Value({{"double_tap_ms", kept}})) << asked;
  }
}

TEST(UpdatePreferences, ServiceAddressIsTrimmedAndNeverPushed) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  // Spaces, tabs and slashes are taken off the end in whatever mix they come: "/ / " goes
  // completely, not just its last slash. Slashes inside the address stay, so "/api/ " leaves
  // "/api". Input with nothing left after trimming gives the address set at the start of the case.
  const Case cases[] = {
      {"  https://eu.velmorin.test///  ", "https://eu.velmorin.test"},
      {"\thttps://eu.velmorin.test/api/ ", "https://eu.velmorin.test/api"},
      {"https://eu.velmorin.test/ / ", "https://eu.velmorin.test"},
      {" / // ", "https://app.velmorin.com"},
      {"", "https://app.velmorin.com"},
  };
  for (const auto& c : cases) {
    CommandsRig rig;
    // Each case begins from a new rig and this address, so its result does not depend on what the
    // case before it stored.
    rig.state->settings.with([](config::Settings& s) { s.base_url = "https://app.velmorin.com"; });
    auto view = rig.answer("update_preferences", {{"patch", {{"base_url", c.typed}}}});
    EXPECT_EQ(view["base_url"], c.stored) << c.typed;
    EXPECT_EQ(config::load().base_url, c.stored) << c.typed;
  }
  for (std::string_view typed : {"https://a.test", "HTTPS://A.TEST:443/x"})
    EXPECT_TRUE(commands::same_service("https://a.test/", typed)) << typed;
  for (std::string_view typed : {"http://a.test", "https://b.test", "https://a.test:8443"})
    EXPECT_FALSE(commands::same_service("https://a.test/", typed)) << typed;
}

TEST(UpdatePreferences, HotkeyIsStoredCanonicalAndArmed) {
  struct Case {
    json::Value hotkey;
    std::string key;
    std::vector<std::string> modifiers;
    // What the binding must listen for. This parts from key and modifiers when the key is
    // unavailable: the stored names stay as chosen while the code becomes 62 and the mask 0.
    std::uint32_t code;
    std::uint32_t mask;
    bool unavailable;
  };
  // Modifier names are lowercased, sorted, stripped of repeats, and dropped when unknown: Meta,
  // CTRL, hyper becomes ctrl, meta. The mask is a sum of bits: ctrl alone is 2, and ctrl with meta
  // is 2 + 8 = 10. The F5 case sends the array form of a hotkey, key first and then modifiers.
  const Case cases[] = {
      {{{"key", "KeyD"}, {"modifiers", {"Meta", "CTRL", "hyper"}}}, "KeyD", {"ctrl", "meta"}, 2, 10, false},
      {{{"key", "KeyD"}, {"modifiers", {"shift", "Shift", "alt"}}}, "KeyD", {"alt", "shift"}, 2, 5, false},
      {{{"key", "Globe9"}}, "Globe9", {}, 62, 0, true},
      {json::Value::array({"F5", json::Value::array({"ctrl"})}), "F5", {"ctrl"}, 96, 2, false},
      // No X server reports Fn: Right Control alone is listened for, as the view says.
      {{{"key", "Fn"}, {"modifiers", {"shift"}}}, "Fn", {"shift"}, 62, 0, true},
  };
  std::size_t n = 0;
  CommandsRig rig;
  rig.sign_in();
  for (const auto& c : cases) {
    // Set by hand before each call so that the check for false further down proves the command
    // cleared it. Without this line that check could pass on a flag that was down from the start.
    binding::ARMED = true;
    auto view = rig.answer("update_preferences", {{"patch", {{"hotkey", c.hotkey}}}});
    EXPECT_EQ(view["hotkey"]["key"], c.key);
    EXPECT_EQ(view["hotkey"]["modifiers"], json::Value(c.modifiers));
    EXPECT_EQ(view["hotkey"]["unavailable"], c.unavailable);
    auto saved = config::load().hotkey;
    EXPECT_EQ(saved.id, c.key);
    // The stored list is the cleaned one, so file, view and push agree on one spelling whatever
    // the page sent.
    EXPECT_EQ(saved.modifiers, c.modifiers);
    EXPECT_EQ(binding::TARGET.load(), c.code) << c.key;
    // For Fn with shift the saved modifiers still hold shift, but the mask is 0: the fallback key
    // is listened for without modifiers.
    EXPECT_EQ(binding::TARGET_MODIFIERS.load(), c.mask) << c.key;
    EXPECT_FALSE(binding::ARMED.load()) << c.key;
    // The hotkey travels as two flat fields, not as the nested object of the patch. An unavailable
    // key is pushed under its own name, Globe9 for example, and not as the Right Control that
    // stands in for it.
    EXPECT_EQ(wait_for_push(*rig.service, ++n),
              json::Value({{"hotkey_key", c.key}, {"hotkey_modifiers", c.modifiers}}));
  }
}

TEST(UpdatePreferences, PushCarriesWhatThePatchCarried) {
  CommandsRig rig;
  rig.sign_in();
  // Nulls and the unknown field are accepted but count as not given: neither base_url, hotkey nor
  // unknown turns up in the push checked below.
  auto view = rig.answer(
      "update_preferences",
      {{"patch", parse(R"({"ai_cleanup":false,"sounds":true,"theme":"dark","save_dictations":false,)"
                       R"("base_url":null,"hotkey":null,"unknown":1})")}});
  EXPECT_EQ(view["ai_cleanup"], false);
  EXPECT_EQ(view["save_dictations"], false);
  // The stored theme was dark already: pushed, not applied again.
  EXPECT_EQ(wait_for_push(*rig.service, 1),
            parse(R"({"ai_cleanup":false,"save_dictations":false,"sounds":true,"theme":"dark"})"));
  EXPECT_EQ(rig.shell.windows->themes_applied, 0);

  rig.answer("update_preferences", {{"patch", {{"theme", "light"}}}});
  // Light differs from the stored dark, so this time the windows are told, once. The push is made
  // in both cases; only applying depends on a real change.
  EXPECT_EQ(rig.shell.windows->themes_applied, 1);
  EXPECT_EQ(wait_for_push(*rig.service, 2), parse(R"({"theme":"light"})"));

  // Neither start at login nor the address goes to the account.
  rig.answer("update_preferences", {{"patch", {{"start_at_login", true}}}});
  // The login item was asked exactly once. The fake then writes the setting, which is what the
  // next check finds in the saved file.
  EXPECT_EQ(rig.login_item->sets.list(), std::vector<bool>{true});
  EXPECT_TRUE(config::load().start_at_login.value_or(false));
  // An empty patch is a valid call that is answered like the others but has nothing to push.
  rig.answer("update_preferences", {{"patch", json::Value::object()}});
  // Sent to mark the end of the quiet stretch. Had the login change or the empty patch been
  // pushed, that push would be third and the comparison below would see it instead of sounds.
  rig.answer("update_preferences", {{"patch", {{"sounds", false}}}});
  EXPECT_EQ(wait_for_push(*rig.service, 3), parse(R"({"sounds":false})"));
  EXPECT_EQ(pushes(*rig.service).size(), 3u);
}

TEST(UpdatePreferences, PushFailureIsLoggedAndNothingElse) {
  CommandsRig rig;
  rig.sign_in();
  // Scripted before the command runs, so the push meets the 404 and not the service's usual
  // answer.
  rig.service->script("PATCH", "/api/v1/dictation/preferences", test::Reply::json(404, "{}"));
  // Has to exist before the command is called, since the push may fail and be logged before the
  // answer is back.
  log::Capture cap;
  auto view = rig.answer("update_preferences", {{"patch", {{"sounds", false}}}});
  // The view shows the new value although the account refused it: the local change does not depend
  // on the push.
  EXPECT_EQ(view["sounds"], false);
  // The failure is logged independently of the answer, so it is polled for. ASSERT stops the test
  // here, because the next check reads the same captured text.
  ASSERT_TRUE(soon([&] { return cap.contains("could not put the preference on the account: "); }));
  EXPECT_TRUE(cap.contains("does not keep desktop preferences yet")) << cap.text();
}

TEST(PreferencesPatch, ReadsObjectsAndArraysStrictly) {
  struct Case {
    std::string patch;
    bool accepted;
  };
  // The array form needs exactly eight slots, with null for a field left out; seven or nine are
  // refused. Theme names are case-sensitive. A hotkey needs its key but may omit modifiers, while
  // an explicit null for them is refused. The largest 64-bit number is accepted, since reading
  // checks the type and leaves the range alone.
  const Case cases[] = {
      {R"({})", true},
      {R"({"hotkey":null,"theme":null})", true},
      {R"({"hotkey":{"key":"KeyD"}})", true},
      {R"({"hotkey":["KeyD"]})", true},
      {R"({"hotkey":["KeyD",["ctrl"]]})", true},
      {R"({"double_tap_ms":18446744073709551615})", true},
      {R"([null,null,"light",null,null,null,null,null])", true},
      {R"([])", false},
      {R"([null,null,null,null,null,null,null])", false},
      {R"([null,null,null,null,null,null,null,null,null])", false},
      {R"(null)", false},
      {R"("dark")", false},
      {R"({"theme":"Dark"})", false},
      {R"({"theme":"auto"})", false},
      {R"({"double_tap_ms":-5})", false},
      {R"({"double_tap_ms":2.5})", false},
      {R"({"sounds":"true"})", false},
      {R"({"base_url":7})", false},
      {R"({"hotkey":{"modifiers":["ctrl"]}})", false},
      {R"({"hotkey":{"key":"KeyD","modifiers":null}})", false},
      {R"({"hotkey":{"key":"KeyD","modifiers":["ctrl",1]}})", false},
      {R"({"hotkey":[]})", false},
      {R"({"hotkey":["KeyD",[],"x"]})", false},
      {R"({"hotkey":"KeyD"})", false},
  };
  for (const auto& c : cases) {
    auto r = commands::read_preferences_patch(parse(c.patch));
    EXPECT_EQ(r.ok(), c.accepted) << c.patch << (r ? "" : ": " + r.error().message());
  }
  // Gives each slot a distinct value to pin the field order. The 7 comes back as 7 although it
  // lies below the window's lower limit of 150: clamping belongs to the update command, not to the
  // reader.
  auto arr = commands::read_preferences_patch(parse(R"([true,null,"system",false,true,["F5"],7,"u"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (commands::PreferencesPatch{true, std::nullopt, config::Theme::System, false, true,
                                              commands::ShortcutPatch{"F5", {}}, 7, "u"}));
  // One element where eight are needed, so the length is reported before the missing fields could
  // matter.
  auto wrong = commands::read_preferences_patch(parse("[1]"));
  EXPECT_NE(wrong.error().message().find("struct PreferencesPatch with 8 elements"), std::string::npos);
  EXPECT_NE(commands::read_preferences_patch(parse("3")).error().message().find("struct PreferencesPatch"),
            std::string::npos);
  EXPECT_NE(commands::read_shortcut_patch(parse("[1,2,3]")).error().message().find(
                "struct ShortcutPatch with 2 elements"),
            std::string::npos);
  // A bad patch rejects the call and changes nothing.
  CommandsRig rig;
  // Sounds is valid and stands before the wrong theme. The whole patch must be read before
  // anything is stored, or sounds would already be off when the theme is refused.
  auto text = rig.rejection("update_preferences", parse(R"({"patch":{"sounds":false,"theme":"Dark"}})"));
  EXPECT_NE(text.find("patch"), std::string::npos) << text;
  EXPECT_TRUE(rig.state->settings.get().sounds);
}

// Keeps the binding's capture and target in a known state around each test. They live at namespace
// level, outside the rig, so they would otherwise carry over from one test to the next.
struct Recording : CommandsRig {
  Recording() {
    binding::cancel_capture();
    // Settings and binding are put on the same Ctrl + F5, code 96 with mask 2. A test can then
    // tell a restored hotkey from a changed one in either place.
    state->settings.with([](config::Settings& s) { s.hotkey = hotkey_of("F5", {"ctrl"}); });
    binding::arm_hotkey("F5", std::vector<std::string>{"ctrl"});
  }
  // Runs before the members of CommandsRig are destroyed, so the capture is ended while the
  // context and the sleeper still exist.
  ~Recording() { binding::cancel_capture(); }
  // Starts a recording and waits until its wait has begun.
  Call start(std::size_t nth = 1) {
    auto c = call("record_hotkey");
    // Must come before the test moves time on. A wait is due at the clock's reading when it begins
    // plus its length, so one begun after an advance would miss that advance. nth counts over the
    // whole rig: a second recording passes 2.
    EXPECT_TRUE(sleeper.wait_for_waits(nth));
    return c;
  }
};

TEST(RecordHotkey, NoKeyForFifteenSecondsAnswersNull) {
  Recording rig;
  auto c = rig.start();
  // One millisecond short of the limit, which together with the single millisecond below pins the
  // exact moment. The 50 ms are real time, to give a premature answer a chance to show.
  rig.sleeper.advance(commands::kRecordLimit - 1ms);
  EXPECT_FALSE(c.resolver->wait(50ms)) << "answered before its time";
  rig.sleeper.advance(1ms);
  ASSERT_TRUE(c.resolver->wait());
  EXPECT_EQ(c.resolver->resolved(), json::Value(nullptr));
  EXPECT_FALSE(binding::CAPTURING.load()) << "the capture is ended";
  // Still the code of F5: running out of time leaves the earlier hotkey bound.
  EXPECT_EQ(binding::TARGET.load(), 96u);
}

TEST(RecordHotkey, AKnownKeyIsStoredSavedAndPushed) {
  Recording rig;
  rig.sign_in();
  auto c = rig.start();
  // Plays a key press into the running capture: code 2 is KeyD, and 2 | 8 stands for ctrl with
  // meta, as in the masks of the patch test.
  binding::commit({{2, 0}}, std::nullopt, 2 | 8);
  ASSERT_TRUE(c.resolver->wait());
  EXPECT_EQ(c.resolver->resolved(),
            parse(R"({"key":"KeyD","modifiers":["ctrl","meta"],"label":"Ctrl + Super + D",)"
                  R"("types_text":true,"unavailable":false})"));
  auto saved = config::load().hotkey;
  EXPECT_EQ(saved, hotkey_of("KeyD", {"ctrl", "meta"}));
  // The binding moved from 96 to 2, so the new hotkey works at once and not only after the
  // settings are loaded again.
  EXPECT_EQ(binding::TARGET.load(), 2u);
  EXPECT_EQ(wait_for_push(*rig.service, 1),
            parse(R"({"hotkey_key":"KeyD","hotkey_modifiers":["ctrl","meta"]})"));
}

TEST(RecordHotkey, AKeyOutsideTheCatalogueKeepsThePreviousHotkey) {
  Recording rig;
  auto c = rig.start();
  // No catalogue entry has code 250, so there is no name to store. The page gets a rejection here,
  // unlike the null it gets for a timeout or a cancel.
  binding::commit({{250, 0}}, std::nullopt, 0);
  ASSERT_TRUE(c.resolver->wait());
  EXPECT_EQ(c.resolver->rejected(), std::string(commands::kUnknownKey));
  EXPECT_EQ(binding::TARGET.load(), 96u) << "the previous binding is in force again";
  EXPECT_EQ(binding::TARGET_MODIFIERS.load(), 2u);
  EXPECT_EQ(rig.state->settings.get().hotkey.id, "F5");
}

TEST(RecordHotkey, CancelledByThePageAnswersNull) {
  Recording rig;
  auto c = rig.start();
  // Cancelling is a command with its own answer. The check below is on the resolver of the
  // recording, which must be settled too or the page would wait on it for good.
  rig.answer("cancel_hotkey_capture");
  ASSERT_TRUE(c.resolver->wait());
  EXPECT_EQ(c.resolver->resolved(), json::Value(nullptr));
}

// An older recording replaced by a newer one answers null, and its clean-up leaves the newer
// recording running.
TEST(RecordHotkey, ANewerRecordingSurvivesTheOldersCleanUp) {
  Recording rig;
  auto older = rig.start(1);
  // Waits for the second begun wait, so the newer recording is known to be running before the
  // older one's answer is examined.
  auto newer = rig.start(2);
  ASSERT_TRUE(older.resolver->wait());
  EXPECT_EQ(older.resolver->resolved(), json::Value(nullptr));
  rig.sleeper.advance(commands::kRecordLimit - 1ms);  // the older's wait would end about now
  // Time did not move between the two starts, so both waits are due at the same reading. Stopping
  // 1 ms short keeps the newer from timing out on its own, which would look like a wrong cancel.
  EXPECT_TRUE(binding::CAPTURING.load()) << "the newer recording was cancelled";
  binding::commit({{2, 0}}, std::nullopt, 0);
  ASSERT_TRUE(newer.resolver->wait());
  EXPECT_EQ((*newer.resolver->resolved())["key"], "KeyD");
}

}  // namespace
}  // namespace velmorin::test
