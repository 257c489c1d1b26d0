// Deliveries against the fakes: the paste order among dictations whose transcriptions take
// different times, and what the bar shows after each kind of ending.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "api/client.hpp"
#include "dictation/engine_fixture.hpp"
#include "support/fake_service.hpp"

namespace velmorin::test {
namespace {

using dictation::Turn;

// Finishes one dictation as `dictation::finish` would: a new number, a place in the chain,
// and the finishing task on the runtime.
std::uint64_t finish_one(Engine& e, std::vector<std::int16_t> samples, bool latched = false) {
  // The newest number owns the bar, so a later call takes the bar away from the deliveries before
  // it.
  const auto id = ++e.state->generation;
  // The place in the chain is taken here, before the spawn, so the paste order follows the calls
  // to finish_one and not the order in which the runtime gets to the tasks.
  Turn turn = dictation::link_turn(*e.state);
  // 4242 is the app to paste into; it comes back in the journal as "into 4242".
  e.app->rt().spawn(dictation::deliver_samples(e.app, std::move(turn), nullptr, std::move(samples),
                                               id, latched, 4242));
  return id;
}

// The texts come in the order they were pasted, which is what the chain tests compare.
std::vector<std::string> pasted_texts(Engine& e) {
  std::vector<std::string> out;
  for (const auto& p : e.shell.paste->pastes.list()) out.push_back(p.text);
  return out;
}

struct ChainCase {
  std::string name;
  // Per dictation, in the order finished: the transcription (none: empty recording).
  std::vector<std::optional<Script>> deliveries;
  // Shorter than deliveries when some of them end without pasting.
  std::vector<std::string> pasted;
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, PastesInTheOrderFinished) {
  Engine e;
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
    // The sample value is the key to the script: the first dictation is filled with 1, the second
    // with 2, so the fake transcription can tell them apart whatever order they run in.
    auto key = static_cast<std::int16_t>(i + 1);
    // The scripts are all in place before the first delivery is spawned, since running tasks look
    // them up.
    if (c.deliveries[i]) e.scripts[key] = *c.deliveries[i];
  }
  for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
    std::vector<std::int16_t> samples;
    // A dictation without a script keeps an empty sample vector, which stands for a recording with
    // nothing in it.
    if (c.deliveries[i]) samples.assign(160, static_cast<std::int16_t>(i + 1));
    finish_one(e, std::move(samples));
  }
  // Waiting for the count alone would miss a surplus paste that comes later, so the texts are
  // compared after the chain has gone idle.
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(c.pasted.size()));
  // Every task has ended once the chain is idle again.
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(pasted_texts(e), c.pasted);
}

using namespace std::chrono_literals;

// A script is a delay and a text, with no text for a failed transcription. In FirstSlower the
// second text is ready 150 ms before the first and still has to wait. In TwoSilentInARow the
// fourth has two silent ones ahead of it and must wait through both for the first.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, Chain,
    ::testing::Values(
        ChainCase{"FirstSlower", {Script{150ms, "one"}, Script{0ms, "two"}}, {"one", "two"}},
        ChainCase{"ThreeVaried",
                  {Script{120ms, "one"}, Script{60ms, "two"}, Script{0ms, "three"}},
                  {"one", "two", "three"}},
        // The ones that end without pasting hand their place on: the third still waits for
        // the first.
        ChainCase{"MiddleBlank",
                  {Script{150ms, "one"}, Script{0ms, " \n"}, Script{0ms, "three"}},
                  {"one", "three"}},
        ChainCase{"MiddleFails",
                  {Script{150ms, "one"}, Script{0ms, std::nullopt}, Script{0ms, "three"}},
                  {"one", "three"}},
        ChainCase{"MiddleEmpty", {Script{150ms, "one"}, std::nullopt, Script{0ms, "three"}},
                  {"one", "three"}},
        ChainCase{"TwoSilentInARow",
                  {Script{150ms, "one"}, std::nullopt, Script{0ms, ""}, Script{0ms, "four"}},
                  {"one", "four"}}),
    [](const auto& p) { return p.param.name; });

TEST(Delivery, PredecessorPastTheTurnWaitIsOvertakenWithOneWarning) {
  auto t = engine_timings();
  // The second text is ready at once, waits its 50 ms and goes ahead, while the first needs 400
  // ms. The gap keeps the order certain on a slow machine.
  t.turn_wait = 50ms;
  Engine e(t);
  log::Capture logs;
  e.scripts[1] = Script{400ms, "slow"};
  e.scripts[2] = Script{0ms, "quick"};
  finish_one(e, std::vector<std::int16_t>(160, 1));
  finish_one(e, std::vector<std::int16_t>(160, 2));
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(2));
  EXPECT_EQ(pasted_texts(e), (std::vector<std::string>{"quick", "slow"}));
  // The wait is printed in seconds, so 50 ms reads as 0.05s.
  EXPECT_EQ(logs.text().find("finish: the dictation before this one has not pasted after 0.05s; "
                             "pasting this one first") != std::string::npos,
            true)
      << logs.text();
}

// What one delivery leaves on the bar, by how it ends.
struct EndCase {
  std::string name;
  std::optional<Script> script;  // none: an empty recording
  // Where the keyboard is at the paste: outside a text field the paste may have gone nowhere, so
  // the text is offered as a copy.
  platform::Field field = platform::Field::Text;
  // A refused paste puts the text on the clipboard instead.
  bool paste_fails = false;
  std::vector<std::string> journal;  // cues, statuses, bar calls, pastes and copies in order
};

class Ending : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ending, BarCuesAndPaste) {
  Engine e;
  const auto& c = GetParam();
  e.shell.paste->field = c.field;
  if (c.paste_fails) e.shell.paste->set_paste_error("the keystroke was refused");
  std::vector<std::int16_t> samples;
  if (c.script) {
    // The key 7 matches the value the samples are filled with below.
    e.scripts[7] = *c.script;
    samples.assign(160, 7);
  }
  (void)e.shell.bar->show();
  finish_one(e, std::move(samples));
  // The hide comes before the final idle status, so the journal is complete only after the idle
  // wait that follows.
  ASSERT_TRUE(e.saw("bar hide"));
  ASSERT_TRUE(e.idle());
  // The filter says "bar hide" and not "bar", which leaves out the show that the test itself
  // called.
  EXPECT_EQ(e.lines({"cue", "emit dictation://state", "bar hide", "paste", "copy"}), c.journal);
  // Holds for the copy offer too: its text is dropped when the offer ends.
  EXPECT_FALSE(e.state->last_text.get().has_value());
}

// The order inside a journal matters. When the paste fails, the text is copied before the error
// tells the user that it is on the clipboard. Blank text and an empty recording end without a cue
// or an error, and the "pasted" status appears only when the keyboard was outside a text field.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, Ending,
    ::testing::Values(
        EndCase{"IntoTextField", Script{0ms, "hello"}, platform::Field::Text, false,
                {"paste hello into 4242", "bar hide", state_line("idle")}},
        EndCase{"OutsideTextFieldOffersACopy", Script{0ms, "hello"}, platform::Field::None, false,
                {"paste hello into 4242", state_line("pasted"), "bar hide", state_line("idle")}},
        EndCase{"PasteFails", Script{0ms, "hello"}, platform::Field::Text, true,
                {"paste hello into 4242", "copy hello", "cue Error",
                 "emit dictation://state {\"status\":\"error\",\"message\":\"Couldn't paste — it's "
                 "on your clipboard, press Ctrl+V\"}",
                 "bar hide", state_line("idle")}},
        EndCase{"TranscriptionFails", Script{0ms, std::nullopt}, platform::Field::Text, false,
                {"cue Error",
                 "emit dictation://state {\"status\":\"error\",\"message\":\"could not transcribe\"}",
                 "bar hide", state_line("idle")}},
        EndCase{"BlankText", Script{0ms, "\t "}, platform::Field::Text, false,
                {"bar hide", state_line("idle")}},
        EndCase{"EmptyRecording", std::nullopt, platform::Field::Text, false,
                {"bar hide", state_line("idle")}}),
    [](const auto& p) { return p.param.name; });

TEST(Delivery, CopyOfferHoldsTheTextUntilItEnds) {
  auto t = engine_timings();
  // The offer must last long enough for the test to see the text while it is held, and it must end
  // within the wait for the hide.
  t.copy_offer = 300ms;
  Engine e(t);
  // Unknown is handled like None: when it is not clear that the text landed, a copy is offered.
  e.shell.paste->field = platform::Field::Unknown;
  // Key 3 has no script, so the fake transcription answers with the number of samples, "words
  // 160".
  finish_one(e, std::vector<std::int16_t>(160, 3));
  ASSERT_TRUE(e.saw(state_line("pasted")));
  EXPECT_EQ(e.state->last_text.get(), std::optional<std::string>("words 160"));
  ASSERT_TRUE(e.saw("bar hide"));
  // The text has to be gone by the time the bar hides, so that a later copy cannot bring it back.
  EXPECT_FALSE(e.state->last_text.get().has_value());
}

TEST(Delivery, NewerDictationKeepsTheBar) {
  Engine e;
  log::Capture logs;
  // Transcription fails after a newer dictation has taken the bar; a second one pastes
  // outside a text field then.
  e.scripts[1] = Script{80ms, std::nullopt};
  // Both transcriptions take 80 ms, which leaves time to raise the generation before either
  // delivery gets to the bar.
  e.scripts[2] = Script{80ms, "later"};
  e.shell.paste->field = platform::Field::None;
  finish_one(e, std::vector<std::int16_t>(160, 1));
  finish_one(e, std::vector<std::int16_t>(160, 2));
  // Counting from 0, the deliveries hold the numbers 1 and 2 and the counter now reads 3, so
  // neither of them owns the bar.
  ++e.state->generation;  // a newer start
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
  ASSERT_TRUE(e.idle());
  e.shell.main->settle();
  // The error cue is left out along with the status, as it would sound during the newer dictation.
  EXPECT_EQ(e.lines({"cue", "emit dictation://state", "bar hide"}), std::vector<std::string>{});
  EXPECT_TRUE(logs.contains("a newer dictation has the bar; this failure is not shown on it"));
  EXPECT_TRUE(logs.contains("finish: pasted into app 4242; the keyboard was in None; a newer "
                            "dictation has the bar, so no copy offer"));
  EXPECT_FALSE(e.state->last_text.get().has_value());
}

// A start that comes just as an older delivery's failure is being shown (its cue playing): the
// newer dictation's bar never reads "error".
TEST(Delivery, AFailureIsNotShownOnTheBarOfAStartThatCameInBetween) {
  Engine e;
  log::Capture logs;
  e.scripts[1] = Script{0ms, std::nullopt};
  auto journal = e.shell.journal;
  auto app = e.app;
  std::atomic<bool> started{false};
  auto cue = [journal, app, &started](sounds::Sound s) {
    journal->push("cue " + std::string(sounds::debug_name(s)));
    // Starting from inside the error cue puts the new dictation exactly between the decision to
    // show the failure and the status itself. The exchange lets only the first error cue do it, so
    // a later one cannot start another dictation.
    if (s == sounds::Sound::Error && !started.exchange(true)) dictation::start_with(app, true);
  };
  // Declared after started and so destroyed before it, because the cue refers to that flag.
  Replace<dictation::CuePlayer> cues(dictation::cue_player(), cue);
  finish_one(e, std::vector<std::int16_t>(160, 1));
  ASSERT_TRUE(e.listening());
  // The statuses are worth checking only once the failed delivery has decided to stay off the bar;
  // before that, a missing error would prove nothing.
  ASSERT_TRUE(eventually([&] {
    return logs.contains("a newer dictation has the bar; this failure is not shown on it");
  }));
  for (const auto& s : e.statuses()) EXPECT_EQ(s.find("\"error\""), std::string::npos) << s;
}

TEST(Delivery, TemplateChoice) {
  Engine e;
  api::Bootstrap b;
  b.default_note_template_id = 9;
  e.state->cached_bootstrap.set(b);
  auto choose = [&](bool chosen, std::optional<std::int64_t> id) {
    e.state->settings.with([&](config::Settings& s) {
      s.template_chosen = chosen;
      s.note_template_id = id;
    });
  };
  // Choosing no template is a choice too: the result is none and not the default 9.
  choose(true, std::nullopt);
  EXPECT_EQ(dictation::template_for(*e.state, true), std::nullopt);
  choose(true, 4);
  EXPECT_EQ(dictation::template_for(*e.state, true), std::optional<std::int64_t>(4));
  // With false there is no template, even though 4 is chosen.
  EXPECT_EQ(dictation::template_for(*e.state, false), std::nullopt);
  // Without the chosen flag the stored 4 is ignored and the account's default 9 is used.
  choose(false, 4);
  EXPECT_EQ(dictation::template_for(*e.state, true), std::optional<std::int64_t>(9));
  e.state->cached_bootstrap.set(std::nullopt);
  // With no bootstrap there is no default, and the stored 4 does not step in for it.
  EXPECT_EQ(dictation::template_for(*e.state, true), std::nullopt);
}

// Every dictation whose paste was tried goes to the history, landed or not; one that ended
// before a paste does not.
TEST(Delivery, EveryPasteAttemptIsKept) {
  Engine e;
  auto started = test::FakeService::start();
  ASSERT_TRUE(started) << started.error().chain();
  auto service = started.take();
  auto client = api::Client::create(service->base_url());
  ASSERT_TRUE(client);
  auto session = rt::block_on(rt::Runtime::global().executor(),
                              client->login(service->options().email, service->options().password));
  ASSERT_TRUE(session) << session.error().chain();
  e.state->cached_session.set(session.take());
  // The address has to be that of the service that issued the session, and saving has to be on, or
  // nothing would reach its history.
  e.state->settings.with([&](config::Settings& s) {
    s.base_url = service->base_url();
    s.save_dictations = true;
  });
  e.scripts[1] = Script{0ms, "landed"};
  e.scripts[2] = Script{0ms, "refused"};
  e.scripts[3] = Script{0ms, " "};
  e.scripts[4] = Script{0ms, std::nullopt};

  finish_one(e, std::vector<std::int16_t>(1600, 1));
  // The first paste must be through before pastes are made to fail, or it would be refused as
  // well.
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));
  e.shell.paste->set_paste_error("the keystroke was refused");
  finish_one(e, std::vector<std::int16_t>(1600, 2));
  // The refused paste ends in a copy, so the copy is the sign that the second dictation has been
  // dealt with.
  ASSERT_TRUE(e.shell.paste->copies.wait_for_count(1));
  finish_one(e, std::vector<std::int16_t>(1600, 3));
  // Latched, but its transcription fails, so the rows checked below are expected to be holds.
  finish_one(e, std::vector<std::int16_t>(1600, 4), true);
  ASSERT_TRUE(e.idle());

  std::vector<std::string> kept;
  for (const auto& r : service->history()) {
    EXPECT_EQ(r["gesture"], "hold");
    // 1600 samples at 16 per millisecond make 100 ms; the service keeps the number as text.
    EXPECT_EQ(r["duration_ms"], "100");
    kept.push_back(r["text"].get<std::string>());
  }
  // Sorted because the order in which the records reach the service is not what is tested.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"landed", "refused"}));
}

// The account signs out and another signs in while a dictation is being transcribed: its
// history goes to neither account.
TEST(Delivery, ADictationOfASignedOutAccountIsNotKeptInTheNext) {
  Engine e;
  log::Capture logs;
  auto started = test::FakeService::start();
  ASSERT_TRUE(started) << started.error().chain();
  auto service = started.take();
  auto client = api::Client::create(service->base_url());
  ASSERT_TRUE(client);
  // Returns nothing because the ASSERT macros need a void function; a failure inside leaves the
  // lambda, not the test.
  auto sign_in = [&] {
    auto session = rt::block_on(rt::Runtime::global().executor(),
                                client->login(service->options().email, service->options().password));
    ASSERT_TRUE(session) << session.error().chain();
    e.state->cached_session.set(session.take());
  };
  sign_in();
  e.state->settings.with([&](config::Settings& s) {
    s.base_url = service->base_url();
    s.save_dictations = true;
  });
  // The 100 ms keep the transcription going while the accounts change.
  e.scripts[1] = Script{100ms, "words"};
  finish_one(e, std::vector<std::int16_t>(1600, 1));
  ASSERT_TRUE(eventually([&] {
    // The templates are filled from the runtime's threads, so they are read under the engine's
    // lock.
    std::lock_guard lock(e.m);
    return !e.templates.empty();  // transcribing: the delivery's account is noted
  }));
  // Both sign-ins use the same login, so it is the epoch, not the address, that tells the two
  // accounts apart.
  e.state->advance_account_epoch();
  e.state->cached_session.set(std::nullopt);
  sign_in();  // the next account
  service->clear_requests();
  ASSERT_TRUE(e.shell.paste->pastes.wait_for_count(1));  // what was said is still pasted
  // The absence of a request means something only after the delivery has given up on sending, and
  // this log line marks that point.
  ASSERT_TRUE(eventually([&] {
    return logs.contains("could not keep this dictation: This dictation's account has signed "
                         "out; it was not sent");
  }));
  EXPECT_TRUE(service->requests_to("/api/v1/dictation/record").empty());
}

}  // namespace
}  // namespace velmorin::test
