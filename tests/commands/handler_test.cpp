// The command handler: names matched exactly, arguments read strictly, main-thread commands
// answered inline, runtime commands from their task, every call answered once.
#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "commands/handler.hpp"
#include "config/file.hpp"
#include "dictation/engine.hpp"
#include "platform/binding/binding.hpp"
#include "support/fake_os_shell.hpp"
#include "support/replace.hpp"
#include "commands/rig.hpp"

namespace velmorin::test {
namespace {

// Tries near misses of one real name: another case, a space before or after, a shorter and a
// longer spelling, and empty text. For these the handler must return false and leave the resolver
// alone, so the call stays free for someone else to answer. The correct name at the end shows that
// the same rig does answer it.
TEST(Dispatch, NamesMatchExactly) {
  CommandsRig rig;
  for (std::string name : {"Account", "account ", " account", "", "acc", "accounts", "event:listen"}) {
    auto c = rig.call(name);
    EXPECT_FALSE(c.handled) << "'" << name << "'";
    EXPECT_EQ(c.resolver->answers(), 0) << "'" << name << "' was answered";
  }
  auto view = rig.answer("account");
  EXPECT_EQ(view["signed_in"], false);
}

// One well-formed call of every command; each is answered once, main-thread ones before the
// handler returns, and "restart_app" never.
TEST(Dispatch, EveryCommandAnswersOnceAndRestartNever) {
  // One rig serves the whole table, so each command meets the state the ones before it left
  // behind. Only the number of answers is checked, not whether they succeed; that is why a wrong
  // password or code will do in the arguments.
  CommandsRig rig;
  // A command with no entry here is called with an empty object, so a new command that requires an
  // argument needs its own line to count as well formed.
  const std::map<std::string, json::Value> args{
      {"open_webapp", {{"path", "/notes"}}},
      {"show_main", {{"route", "settings"}}},
      {"set_picker_open", {{"open", true}}},
      {"stop_dictation", {{"deliver", false}}},
      {"set_template", {{"noteTemplateId", 11}}},
      {"set_microphone", {{"id", nullptr}}},
      {"update_preferences", {{"patch", json::Value::object()}}},
      {"open_privacy_settings", {{"which", "microphone"}}},
      {"verify_code", {{"email", "x@velmorin.test"}, {"code", "000000"}}},
      {"request_code", {{"email", "x@velmorin.test"}}},
      {"sign_in", {{"email", "x@velmorin.test"}, {"password", "wrong"}}},
  };
  std::set<std::string> names;
  std::vector<std::pair<commands::CommandInfo, CommandsRig::Call>> calls;
  for (const auto& info : commands::COMMANDS) {
    names.insert(std::string(info.name));
    auto it = args.find(std::string(info.name));
    auto c = rig.call(std::string(info.name), it == args.end() ? json::Value::object() : it->second);
    ASSERT_TRUE(c.handled) << info.name;
    // There is no wait before this check: a main-thread command must have answered by the time the
    // call returns. "restart_app" is left out because it gives no answer at all.
    if (info.runs == commands::Runs::Main && info.name != "restart_app") {
      EXPECT_EQ(c.resolver->answers(), 1) << info.name << " was not answered inline";
    }
    // A recording stays open until a key or a cancel ends it. The test first waits until the task
    // is waiting on the rig's sleeper, so the cancel meets a recording that has begun; without the
    // cancel, the wait for its answer further down would have nothing to end it.
    if (info.name == "record_hotkey") {
      ASSERT_TRUE(rig.sleeper.wait_for_waits(1));
      rig.answer("cancel_hotkey_capture");
    }
    calls.emplace_back(info, c);
  }
  // The set drops repeated names, so equal sizes mean that no name stands twice in the table.
  EXPECT_EQ(names.size(), commands::COMMANDS.size());
  // Waiting and counting are separate loops. By the time the first count is read, every expected
  // answer has arrived, which gives a wrong second answer from an early command time to show up.
  for (auto& [info, c] : calls) {
    if (info.name == "restart_app") continue;
    EXPECT_TRUE(c.resolver->wait()) << info.name;
  }
  for (auto& [info, c] : calls) {
    EXPECT_EQ(c.resolver->answers(), info.name == "restart_app" ? 0 : 1) << info.name;
  }
  // The missing answer to "restart_app" does not mean it did nothing: the restart was asked for
  // exactly once.
  EXPECT_EQ(rig.lifecycle->restarts, 1);
}

// Each payload gets a fresh rig, so a choice stored by one case cannot pass for the result of the
// next. Rejected payloads must leave the settings exactly as they were seeded.
TEST(Arguments, IntegerOrNullOnAMainCommand) {
  struct Case {
    std::string payload;
    bool accepted;
    std::optional<std::int64_t> stored;
  };
  // A missing key counts as null, and a key spelt differently counts as missing. The number must
  // be written as an integer that fits 64 signed bits: 9223372036854775807 is stored, one more is
  // refused, and 1e2 is refused although it equals 100.
  const Case cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"noteTemplateId":null})", true, std::nullopt},
      {R"({"noteTemplateId":7,"other":"ignored"})", true, 7},
      {R"({"noteTemplateId":-3})", true, -3},
      {R"({"noteTemplateId":9223372036854775807})", true, INT64_MAX},
      {R"({"note_template_id":7})", true, std::nullopt},
      {R"({"noteTemplateId":"7"})", false, std::nullopt},
      {R"({"noteTemplateId":3.5})", false, std::nullopt},
      {R"({"noteTemplateId":1e2})", false, std::nullopt},
      {R"({"noteTemplateId":9223372036854775808})", false, std::nullopt},
      {R"({"noteTemplateId":true})", false, std::nullopt},
      {R"({"noteTemplateId":[7]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    CommandsRig rig;
    // The seed 99 tells "cleared" from "untouched": after {} the stored id is empty, while after
    // 3.5 it is still 99.
    rig.state->settings.with([](config::Settings& s) { s.note_template_id = 99; });
    auto call = rig.call("set_template", parse(c.payload));
    ASSERT_TRUE(call.handled);
    ASSERT_EQ(call.resolver->answers(), 1) << c.payload;
    auto s = rig.state->settings.get();
    if (c.accepted) {
      EXPECT_EQ(call.resolver->resolved(), json::Value(nullptr)) << c.payload;
      EXPECT_TRUE(s.template_chosen) << c.payload;
      EXPECT_EQ(s.note_template_id, c.stored) << c.payload;
    } else {
      // If the call was resolved instead, the empty text makes the searches below fail with a
      // message, where reading a missing rejection would not.
      auto text = call.resolver->rejected().value_or("");
      EXPECT_NE(text.find("noteTemplateId"), std::string::npos) << text;
      EXPECT_NE(text.find("set_template"), std::string::npos) << text;
      EXPECT_FALSE(s.template_chosen) << c.payload << ": the command must not run";
      EXPECT_EQ(s.note_template_id, 99);
    }
  }
}

// The rejection has to name both the argument and the command. "Email" with a capital counts as
// missing, since keys are matched exactly like command names.
TEST(Arguments, RequiredTextOnARuntimeCommandIsRejectedFromItsTask) {
  CommandsRig rig;
  const std::string cases[] = {R"({})", R"({"email":null})", R"({"email":5})",
                               R"({"email":["a@b"]})", R"({"Email":"a@b"})"};
  for (const auto& payload : cases) {
    auto text = rig.rejection("request_code", parse(payload));
    EXPECT_NE(text.find("\"email\""), std::string::npos) << payload << ": " << text;
    EXPECT_NE(text.find("request_code"), std::string::npos) << text;
  }
  // The argument is checked before any network work, so none of the five bad payloads reached the
  // service. This must be read before the good call below, which may send a request.
  EXPECT_TRUE(rig.service->requests_to("/api/v1/auth/passwordless").empty());
  // Extra keys are ignored.
  EXPECT_TRUE(rig.answer("request_code", parse(R"({"email":"clinician@velmorin.test","x":1})")).is_null());
}

// Nothing is converted to a boolean: the text "false", the number 0 and null are refused, and a
// missing key gets no default. A guess here would decide whether dictated text is delivered or
// dropped.
TEST(Arguments, StrictBooleans) {
  CommandsRig rig;
  for (std::string payload : {R"({})", R"({"deliver":null})", R"({"deliver":"false"})",
                              R"({"deliver":0})"}) {
    auto text = rig.rejection("stop_dictation", parse(payload));
    EXPECT_NE(text.find("deliver"), std::string::npos) << text;
  }
  // Rejected calls leave the engine alone: no finish ran.
  EXPECT_EQ(rig.shell.bar->hides, 0);
  EXPECT_TRUE(rig.shell.pages->emitted.list().empty());

  // No dictation is running, yet a valid stop still hides the bar and emits one idle state. That
  // makes the zero counts above meaningful, because a bad payload that got through would have left
  // the same traces.
  EXPECT_TRUE(rig.answer("stop_dictation", parse(R"({"deliver":false})")).is_null());
  EXPECT_EQ(rig.shell.bar->hides, 1);
  EXPECT_EQ(rig.shell.pages->payloads(dictation::kStateEvent),
            std::vector<std::string>{R"({"status":"idle"})"});

  // The same rule on a second command: the refused "yes" leaves the overlay's record empty, and
  // the real true is then the only entry in it.
  EXPECT_NE(rig.rejection("set_picker_open", parse(R"({"open":"yes"})")).find("open"), std::string::npos);
  EXPECT_TRUE(rig.overlay->picker.list().empty());
  rig.answer("set_picker_open", parse(R"({"open":true})"));
  EXPECT_EQ(rig.overlay->picker.list(), std::vector<bool>{true});
}

TEST(Arguments, MicrophoneIdIsTextOrNull) {
  CommandsRig rig;
  EXPECT_NE(rig.rejection("set_microphone", parse(R"({"id":7})")).find("id"), std::string::npos);
  // A microphone is selected first so that there is something to clear. Null, a missing key and
  // empty text all mean no chosen microphone; a number is refused.
  rig.state->settings.with([](config::Settings& s) { s.microphone = config::Microphone{"a", "A"}; });
  for (std::string payload : {R"({"id":null})", R"({})", R"({"id":""})"}) {
    auto view = rig.answer("set_microphone", parse(payload));
    EXPECT_TRUE(view["selected"].is_null()) << payload;
    EXPECT_FALSE(rig.state->settings.get().microphone) << payload;
    // Puts the microphone back for the next payload. Without it, the second and third payloads
    // would find the setting already empty and pass even if they did nothing.
    rig.state->settings.with([](config::Settings& s) { s.microphone = config::Microphone{"a", "A"}; });
  }
  // An id no device has is stored with the id as its name, and shown as missing.
  auto view = rig.answer("set_microphone", parse(R"({"id":"usb-7"})"));
  EXPECT_EQ(view["selected"], "usb-7");
  EXPECT_EQ(view["selected_name"], "usb-7");
  EXPECT_EQ(view["missing"], true);
  // Reads the settings file again rather than the state in memory, which shows that the command
  // wrote its choice to disk.
  EXPECT_EQ(config::load().microphone, (config::Microphone{"usb-7", "usb-7"})) << "saved";
}

// The main page in a shell whose bridge hands its calls to the program's handler.
::testing::AssertionResult open_main_page(FakeOsShell& shell, CommandsRig& rig) {
  // The window has to exist before a view is added to it. The result type lets the caller's
  // assertion print which of the two steps failed.
  if (!shell.create_window({.label = "main"})) return ::testing::AssertionFailure() << "no window";
  os::WebViewOptions view;
  view.label = "main";
  view.url = "/index.html";
  if (!shell.add_webview("main", view)) return ::testing::AssertionFailure() << "no view";
  shell.set_command_handler(commands::command_handler(rig.ctx));
  return ::testing::AssertionSuccess();
}

// Runs the shell's loop until the main page holds `count` answers, 5 s at most.
void await_answers(FakeOsShell& shell, std::size_t count) {
  // 500 rounds of 10 ms make the 5 s. Draining on the test's own thread lets answers posted by
  // tasks reach the page. Running out of time is not reported here, so callers check the number of
  // answers themselves.
  for (int i = 0; i < 500 && shell.answers("main").size() < count; ++i) {
    std::this_thread::sleep_for(10ms);
    shell.drain();
  }
}

// Page text the readers cannot take (a lone surrogate as JSON.stringify writes it, a key given
// twice, nesting a million levels deep) still gets its one answer through the bridge: a
// rejection that says why, the command unrun; keys a command does not take stay ignored.
TEST(Arguments, UnreadablePageTextIsRejectedOnceWithItsReason) {
  CommandsRig rig;
  rig.state->settings.with([](config::Settings& s) { s.microphone = config::Microphone{"a", "A"}; });
  FakeOsShell shell;
  ASSERT_TRUE(open_main_page(shell, rig));

  // Far past the nesting bound, within the length a message may have.
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  struct Case {
    std::string message;
    std::vector<std::string> says;  // empty: answered without error
  };
  // A repeated key inside a nested object is reported by its dotted path, as "hotkey.key". In the
  // last message the deep nesting and the lone surrogate sit under "x" and "y", which the command
  // does not take, so "open" is still read and the call succeeds.
  const Case cases[] = {
      {R"({"id":1,"cmd":"request_code","args":{"email":"a\ud800b"}})",
       {"\"email\"", "request_code", "lone UTF-16 surrogate"}},
      {R"({"id":2,"cmd":"set_microphone","args":{"id":"a\udc00"}})",
       {"\"id\"", "set_microphone", "lone UTF-16 surrogate"}},
      {R"({"id":3,"cmd":"update_preferences","args":{"patch":{"theme":"dark","theme":"light"}}})",
       {"\"patch\"", "theme", "given twice"}},
      {R"({"id":4,"cmd":"update_preferences","args":{"patch":{"hotkey":{"key":"A","key":"B"}}}})",
       {"\"patch\"", "hotkey.key", "given twice"}},
      {R"({"id":5,"cmd":"set_template","args":{"noteTemplateId":)" + deep + "}}",
       {"noteTemplateId", "set_template"}},
      {R"({"id":6,"cmd":"set_picker_open","args":{"open":false,"x":)" + deep + R"(,"y":"\ud800"}})", {}},
  };
  // Messages go one at a time, and each must raise the count by exactly one, so a lost answer and
  // a double one both fail on the message that caused them.
  for (const auto& c : cases) {
    auto before = shell.answers("main").size();
    shell.send("main", c.message);
    await_answers(shell, before + 1);
    auto answers = shell.answers("main");
    // Only the first 80 characters are printed, since the nested messages carry 40,000 brackets.
    EXPECT_EQ(answers.size(), before + 1) << c.message.substr(0, 80);
    // With any other count the last answer may belong to an earlier message, or there may be none
    // to read.
    if (answers.size() != before + 1) continue;
    const auto& a = answers.back();
    EXPECT_EQ(a.ok, c.says.empty()) << a.text;
    auto text = a.value.is_string() ? a.value.get<std::string>() : a.text;
    for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // None of the rejected commands left a trace: no code was requested, and the microphone, theme
  // and template are unchanged. The single false in the picker's record comes from the sixth
  // message, the one that was accepted.
  EXPECT_TRUE(rig.service->requests_to("/api/v1/auth/passwordless").empty());
  auto s = rig.state->settings.get();
  EXPECT_EQ(s.microphone, (config::Microphone{"a", "A"}));
  EXPECT_EQ(s.theme, config::Settings{}.theme);
  EXPECT_FALSE(s.template_chosen);
  EXPECT_EQ(rig.overlay->picker.list(), std::vector<bool>{false});
}

// The records reach the page through the bridge in their declared key order, nulls written,
// whether answered inline or from a task.
TEST(Dispatch, RecordsReachThePageInTheirKeyOrder) {
  CommandsRig rig;
  // Default settings replace the rig's own, so the expected record can be written out in full as
  // fixed text.
  rig.state->settings.set(config::Settings{});
  FakeOsShell shell;
  ASSERT_TRUE(open_main_page(shell, rig));

  shell.call("main", 1, "account");
  shell.call("main", 2, "sign_out");
  await_answers(shell, 2);
  const std::string signed_out =
      R"({"signed_in":false,"email":null,"full_name":null,"base_url":"https://app.velmorin.com",)"
      R"("onboarding_complete":false,"ai_cleanup":true,"sounds":true,"theme":"dark",)"
      R"("save_dictations":true,"start_at_login":false,"hotkey":{"key":"ControlRight","modifiers":[],)"
      R"("label":"Right Control","types_text":false,"unavailable":false},"double_tap_ms":400,"hold_ms":350})";
  // The answers are compared as raw text, because the order of keys and the written nulls are what
  // is being tested. Both calls must give the same record, so it does not matter which answer
  // arrives first.
  auto answers = shell.answers("main");
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok) << a.id;
    EXPECT_EQ(a.text, signed_out) << a.id;
  }
}

// Two ways to fail end in the same kind of answer. A thrown error must keep its message somewhere
// in the rejection, while a failure the updater returns must reach the page word for word.
TEST(Dispatch, AFailureInsideARuntimeCommandBecomesARejection) {
  CommandsRig rig;
  rig.update->throws = true;
  auto text = rig.rejection("install_update");
  EXPECT_NE(text.find("the download broke"), std::string::npos) << text;

  rig.update->throws = false;
  rig.update->failure = "The update could not be installed. the signature does not match";
  EXPECT_EQ(rig.rejection("install_update"), *rig.update->failure);
}

TEST(Dispatch, APartNotInTheProgramIsRefusedNotFaked) {
  CommandsRig rig;
  // A context with the app but no neighbours. Commands that need one are still recognised, so the
  // handler returns true, but they are rejected with the fixed text. Even "restart_app", which
  // otherwise stays unanswered, gets an answer here.
  auto bare = std::make_shared<commands::Context>(commands::Context{rig.app, {}, nullptr});
  for (std::string name : {"update_status", "dismiss_update", "restart_app", "hide_main",
                           "set_picker_open", "open_webapp", "install_update"}) {
    // The call is built by hand because the rig's own helper would not use this bare context.
    // Waiting on the resolver covers inline answers and those from a task alike.
    auto resolver = std::make_shared<FakeResolver>();
    json::Value args = name == "set_picker_open" ? parse(R"({"open":true})") : json::Value::object();
    bridge::Invocation inv{name, args, {"main", "main"}, resolver};
    ASSERT_TRUE(commands::handle(bare, inv)) << name;
    ASSERT_TRUE(resolver->wait()) << name;
    EXPECT_EQ(resolver->rejected(), std::string(commands::kNotAvailable)) << name;
  }
}

TEST(SimpleCommands, TemplateChoiceSavesAndTellsThePages) {
  CommandsRig rig;
  // Null is a choice of its own: the flag says that the user decided, and the empty id says for no
  // template. Both are saved, so this can be told apart from never having chosen.
  rig.answer("set_template", parse(R"({"noteTemplateId":null})"));
  auto saved = config::load();
  EXPECT_TRUE(saved.template_chosen);
  EXPECT_EQ(saved.note_template_id, std::nullopt);
  EXPECT_EQ(rig.shell.pages->payloads(dictation::kBarEvent), std::vector<std::string>{"null"});
  // Plain dictation chosen: the account's default no longer applies.
  api::Bootstrap b;
  // The account's default is 12, yet the bar still shows none, as a made choice wins over the
  // default even when it is null.
  b.default_note_template_id = 12;
  rig.state->cached_bootstrap.set(b);
  EXPECT_TRUE(rig.answer("bar")["note_template_id"].is_null());
}

TEST(SimpleCommands, PauseSoundOnboardingAndWindows) {
  CommandsRig rig;
  EXPECT_EQ(rig.answer("toggle_pause"), true) << "no dictation: paused is the new state";

  // The recorder stands in for the cue player only inside the inner block, so the list is read
  // after the replacement has ended. The lock covers cues played from another thread.
  std::vector<sounds::Sound> cues;
  std::mutex m;
  {
    Replace<dictation::CuePlayer> recorder(dictation::cue_player(), [&](sounds::Sound s) {
      std::lock_guard lock(m);
      cues.push_back(s);
    });
    rig.answer("preview_sound");
    rig.state->settings.with([](config::Settings& s) { s.sounds = false; });
    rig.answer("preview_sound");
  }
  // Two previews gave one cue: the second was asked for after sounds were switched off and stayed
  // silent, though the command itself still answered.
  EXPECT_EQ(cues, std::vector<sounds::Sound>{sounds::Sound::Start});

  auto view = rig.answer("finish_onboarding");
  EXPECT_EQ(view["onboarding_complete"], true);
  EXPECT_TRUE(config::load().onboarding_complete);

  rig.answer("show_main", parse(R"({"route":"update"})"));
  rig.answer("show_main");
  // A route left out is passed on as no route, not as empty text, so the window code can tell the
  // two apart.
  EXPECT_EQ(rig.shell.windows->routes.list(),
            (std::vector<std::optional<std::string>>{"update", std::nullopt}));
  rig.answer("hide_main");
  EXPECT_EQ(rig.main_window->hides, 1);
  rig.answer("hide_overlay");
  EXPECT_EQ(rig.shell.bar->hides, 1);

  rig.answer("open_privacy_settings", parse(R"({"which":"accessibility"})"));
  EXPECT_NE(rig.rejection("open_privacy_settings").find("which"), std::string::npos);
  // The rejected call without "which" opened nothing, so the one valid call is the only entry.
  EXPECT_EQ(rig.desktop->panes.list(), std::vector<std::string>{"accessibility"});
  rig.desktop->no_settings = true;  // the page says what the desktop lacks
  EXPECT_EQ(rig.rejection("open_privacy_settings", parse(R"({"which":"microphone"})")),
            "This desktop has no sound settings to open.");

  rig.answer("open_webapp");
  rig.answer("open_webapp", parse(R"({"path":"/notes/4"})"));
  EXPECT_EQ(rig.webapp->opened.list(),
            (std::vector<std::optional<std::string>>{std::nullopt, "/notes/4"}));

  auto keys = rig.answer("chord_keys");
  ASSERT_TRUE(keys.is_array());
  // The raw strings use the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(keys[0], parse(R"j({"id":"Fn","name":"Fn (globe)"})j"));
  for (const auto& k : keys) EXPECT_NE(k["id"], "ShiftLeft") << "modifier keys are not offered";
}

TEST(SimpleCommands, PermissionsAskFreshAndSayWhenARestartIsNeeded) {
  using P = platform::Permission;
  struct Case {
    P accessibility;
    bool trusted_at_install;
    bool needs_restart;
  };
  // A restart is needed only when access is granted now but was not when the flag in the state was
  // set. Without access a restart is not asked for, whatever the flag says.
  const Case cases[] = {
      {P::Granted, false, true},
      {P::Granted, true, false},
      {P::Denied, false, false},
      {P::Denied, true, false},
  };
  for (const auto& c : cases) {
    CommandsRig rig;
    rig.desktop->accessibility_now = c.accessibility;
    rig.desktop->microphone_now = P::NotDetermined;
    rig.state->accessibility_trusted = c.trusted_at_install;
    auto view = rig.answer("permissions");
    EXPECT_EQ(view["needs_restart"], c.needs_restart);
    EXPECT_EQ(view["microphone"], "not_determined");
    EXPECT_EQ(view["platform"], "macos");
  }
  CommandsRig rig;
  rig.answer("request_accessibility");
  rig.answer("request_microphone");
  EXPECT_EQ(rig.desktop->prompts, 1);
  EXPECT_EQ(rig.desktop->mic_requests, 1);
}

TEST(SimpleCommands, CopyTakesTheOfferOnceAndHandsTheWholeChain) {
  CommandsRig rig;
  // An empty offer is an ordinary answer of false, not a rejection; only a failing clipboard
  // rejects the call, as the last step shows.
  EXPECT_EQ(rig.answer("copy_dictation"), false) << "nothing on offer";
  rig.state->last_text.set("Patient seen today.");
  EXPECT_EQ(rig.answer("copy_dictation"), true);
  EXPECT_EQ(rig.shell.paste->copies.list(), std::vector<std::string>{"Patient seen today."});
  // The first copy took the text out of the state, so a repeated press finds nothing. The next
  // step therefore has to set a new text before it can reach the clipboard error.
  EXPECT_EQ(rig.answer("copy_dictation"), false) << "an offer is copied once";

  rig.state->last_text.set("Again.");
  rig.shell.paste->set_copy_error("the clipboard is gone");
  EXPECT_EQ(rig.rejection("copy_dictation"), "the clipboard is gone");
}

// Each part builds its own rig, so templates cached in one cannot answer for another.
TEST(SimpleCommands, TemplatesFromTheCacheOrFetchedOrNone) {
  {
    CommandsRig rig;  // signed out, nothing cached: no request, nothing logged
    log::Capture cap;
    rig.state->settings.with([](config::Settings& s) {
      s.template_chosen = true;
      s.note_template_id = 5;
    });
    auto view = rig.answer("templates");
    // The chosen template 5 is reported even though no list is loaded, so the page can keep the
    // choice while it has nothing to show.
    EXPECT_EQ(view, parse(R"({"folders":[],"loaded":false,"note_template_id":5,"templates":[]})"));
    EXPECT_TRUE(rig.service->requests().empty());
    // The words searched for are part of the failure message expected in the last part, so their
    // absence shows that being signed out is not logged as a failed fetch.
    EXPECT_FALSE(cap.contains("note templates"));
  }
  {
    CommandsRig rig;  // signed in: fetched, adopted, and the pages told
    rig.sign_in();
    auto view = rig.answer("templates");
    EXPECT_EQ(view["loaded"], true);
    EXPECT_EQ(view["templates"].size(), 4u);
    EXPECT_EQ(view["note_template_id"], 12) << "the account's default";
    EXPECT_TRUE(rig.state->cached_bootstrap.get());
    EXPECT_EQ(rig.shell.pages->payloads(dictation::kBarEvent), std::vector<std::string>{"null"});
    // Cached now: answered without asking again.
    rig.service->clear_requests();
    // The request list was emptied just before, so an empty list after this second call proves
    // that the answer came from the cache.
    EXPECT_EQ(rig.answer("templates")["loaded"], true);
    EXPECT_TRUE(rig.service->requests().empty());
  }
  {
    CommandsRig rig;  // the fetch fails: logged, empty lists
    rig.sign_in();
    // The service answers this one path with a 500 while the sign-in before it still works. The
    // command must resolve with empty lists instead of rejecting, and leave the reason in the log.
    rig.service->script("GET", "/api/v1/dictation/bootstrap", test::Reply::json(500, "{}"));
    log::Capture cap;
    auto view = rig.answer("templates");
    EXPECT_EQ(view["loaded"], false);
    EXPECT_TRUE(view["templates"].empty());
    EXPECT_TRUE(cap.contains("could not load the note templates: ")) << cap.text();
  }
}

}  // namespace
}  // namespace velmorin::test
