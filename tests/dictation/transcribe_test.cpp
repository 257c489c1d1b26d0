/*
 * Follows a finished recording to its delivered text. The live recogniser's final text is used if
 * it arrives in time and is not blank; otherwise the samples are uploaded to the service. Live
 * text with a template goes through a separate format call, whereas an upload carries the template
 * with it. The tests run against a local service, mostly with a hand-made recogniser handle whose
 * sender the test controls, and they check the result, the requests made and the log.
 */
#include "dictation/transcribe.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictation/credentials.hpp"
#include "stream/stream.hpp"
#include "support/engine_rig.hpp"
#include "support/fake_recogniser.hpp"

namespace velmorin::dictation {
namespace {

using namespace std::chrono_literals;
using test::run;

constexpr const char* kTranscribe = "/api/v1/dictation/transcribe";
constexpr const char* kFormat = "/api/v1/dictation/format";
// The text that the local service gives for an upload when no reply is scripted, so finding it in
// a result shows that the upload was used.
constexpr const char* kHeard = "Patient reports two days of chest tightness on exertion.";

// How the live recogniser behaves in a case.
enum class Live { Text, Gone, Silent, NoHandle };

// Joins a handle to a one-shot channel: transcribe waits on the receiving end in the handle, and
// the test keeps the sender to answer, hang up or stay silent.
struct Recogniser {
  std::shared_ptr<stream::Handle> handle = std::make_shared<stream::Handle>();
  rt::OneshotSender<std::string> tx;
  Recogniser() {
    auto [t, r] = rt::oneshot<std::string>();
    tx = std::move(t);
    handle->final_text = std::move(r);
    handle->live = std::make_shared<std::atomic<bool>>(false);
  }
};

// Cuts the wait for the final text to 100 ms, so that the silent cases finish quickly.
Timings short_final_wait() {
  Timings t;
  t.final_wait = 100ms;
  return t;
}

struct Case {
  const char* name;
  Live live;
  std::string live_text;
  std::optional<std::int64_t> note_template;
  Delivered expected;
  std::vector<const char*> requests;  // the service paths asked, in order
};

// Each row expects both the text and the exact list of service calls. Live text for a hold needs
// no call, live text with a template needs the format call alone, and every upload is a single
// transcribe call, even with template 12.
TEST(Transcribe, Choices) {
  const std::string plain = "take two tablets daily";
  const Case cases[] = {
      {"live text of a hold dictation", Live::Text, plain, std::nullopt,
       {std::nullopt, plain, plain, "en-GB"}, {}},
      {"live text under a template", Live::Text, plain, 11,
       {11, plain, "SOAP note\n\n" + plain, "en-GB"}, {kFormat}},
      {"blank live text", Live::Text, " \n\t", std::nullopt,
       {std::nullopt, kHeard, kHeard, "en-GB"}, {kTranscribe}},
      {"a recogniser that went away without a text", Live::Gone, "", std::nullopt,
       {std::nullopt, kHeard, kHeard, "en-GB"}, {kTranscribe}},
      {"no final text in time", Live::Silent, "", std::nullopt,
       {std::nullopt, kHeard, kHeard, "en-GB"}, {kTranscribe}},
      {"no recogniser", Live::NoHandle, "", 12,
       {12, kHeard, std::string("Progress note\n\n") + kHeard, "en-GB"}, {kTranscribe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineRig rig(short_final_wait());
    rig.sign_in();
    // Forgets whatever signing in asked for, so that the list below holds only the calls made by
    // transcribe.
    rig.service->clear_requests();
    log::Capture logs;
    Recogniser rec;
    // Sent before transcribe starts; the channel keeps the text until it is read.
    if (c.live == Live::Text) rec.tx.send(c.live_text);
    // Replacing the sender destroys the old one, which closes the channel. The wait then ends
    // without a text, unlike the silent case, where the sender stays open until the timeout.
    if (c.live == Live::Gone) rec.tx = {};
    auto handle = c.live == Live::NoHandle ? nullptr : rec.handle;
    // A tenth of a second at 16,000 samples a second. As a WAV file it is 1600 * 2 + 44 = 3244
    // bytes, logged as 3 kB.
    std::vector<std::int16_t> samples(1600, 100);

    auto got = run(transcribe(rig.app, handle, samples, "en-GB", c.note_template));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, c.expected);
    std::vector<std::string> paths;
    for (const auto& r : rig.service->requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, std::vector<std::string>(c.requests.begin(), c.requests.end()));
    // The warning belongs to the timeout alone. A closed channel or a blank text also leads to an
    // upload, but without this line.
    EXPECT_EQ(logs.contains("[velmorin_desktop_lib::stream][WARN] the recogniser did not finish "
                            "in time; uploading the recording instead"),
              c.live == Live::Silent);
    // Blank live text is not logged as delivered, because the uploaded text takes its place.
    EXPECT_EQ(logs.contains("0.1s of dictation delivered live ("), c.expected.text != kHeard &&
                                                                       c.live == Live::Text);
    EXPECT_EQ(logs.contains("uploading 0.1s of dictation (3 kB)"), !c.requests.empty() &&
                                                                       c.requests[0] == kTranscribe);
  }
}

TEST(Transcribe, LateTextIsDropped) {
  test::EngineRig rig(short_final_wait());
  rig.sign_in();
  Recogniser rec;
  // Sends after 300 ms, well past the 100 ms wait. By then the receiving end is gone, so send
  // returns false and the uploaded text stands.
  std::thread late([tx = std::move(rec.tx)]() mutable {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(tx.send("too late"));  // nobody waits any more
  });
  std::vector<std::int16_t> samples(160, 1);
  auto got = run(transcribe(rig.app, rec.handle, samples, "en-US", std::nullopt));
  // Joined before the assertion, which returns early on failure; destroying a thread that is still
  // joinable would end the whole program.
  late.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, kHeard);
}

TEST(Transcribe, TheUploadRequest) {
  test::EngineRig rig;
  rig.sign_in();
  log::Capture logs;
  // Two seconds of sound: 32,000 samples of two bytes plus a 44-byte WAV header make the 64,044
  // bytes expected below.
  std::vector<std::int16_t> samples(32'000, -7);
  struct Parts {
    std::optional<std::int64_t> note_template;
    std::vector<std::string> names;
    std::string cleanup;
  };
  // Cleanup is asked for in the row with a template and not in the plain one. The template's part
  // is left out entirely when there is none, rather than sent empty.
  for (const Parts& p : {Parts{std::nullopt, {"audio", "language", "cleanup"}, "false"},
                         Parts{21, {"audio", "language", "cleanup", "note_template_id"}, "true"}}) {
    rig.service->clear_requests();
    ASSERT_TRUE(run(transcribe(rig.app, nullptr, samples, "de-DE", p.note_template)));
    auto sent = rig.service->requests_to(kTranscribe);
    ASSERT_EQ(sent.size(), 1u);
    auto parts = sent[0].parts();
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    EXPECT_EQ(names, p.names);
    EXPECT_EQ(parts[0].filename, "dictation.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    EXPECT_EQ(parts[0].data.size(), 64'044u);
    EXPECT_EQ(parts[1].data, "de-DE");
    EXPECT_EQ(parts[2].data, p.cleanup);
    if (p.note_template) {
      EXPECT_EQ(parts[3].data, "21");
    }
  }
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::dictation][INFO] uploading 2.0s of dictation (62 kB)"));
}

// A blank text falls back to the transcript, and if both are blank the call still succeeds with an
// empty text. Failures carry the service's own message, except that a 404 is reported as a server
// lacking the path.
TEST(Transcribe, UploadReplies) {
  struct Reply {
    const char* name;
    test::Reply reply;
    std::optional<std::string> text;  // none: the call fails with `error`
    std::string error;
  };
  test::EngineRig rig;
  const std::string base = rig.service->base_url();
  const Reply replies[] = {
      {"a blank text gives the transcript", test::Reply::json(200, R"({"transcript":"ok then","text":"  "})"),
       "ok then", ""},
      {"both blank", test::Reply::json(200, R"({"transcript":"","text":""})"), "", ""},
      {"a failure", test::Reply::json(500, R"({"error":"The recogniser is down"})"), std::nullopt,
       "The recogniser is down"},
      {"an out-of-date server", test::Reply::json(404, "{}"), std::nullopt,
       base + " is missing POST /api/v1/dictation/transcribe — the server needs updating"},
  };
  rig.sign_in();
  std::vector<std::int16_t> samples(800, 3);
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    // Scripted for one call only, so that a reply cannot leak into the next row.
    rig.service->script("POST", kTranscribe, r.reply, 1);
    auto got = run(transcribe(rig.app, nullptr, samples, "en-US", std::nullopt));
    if (r.text) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(got->text, *r.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
  // Signed out: the upload cannot be made.
  rig.state->cached_session.set(std::nullopt);
  // The account's address is cleared along with the cached session, so nothing is left that says
  // who is signed in.
  rig.state->settings.with([](config::Settings& s) { s.account_email.reset(); });
  auto got = run(transcribe(rig.app, nullptr, samples, "en-US", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kSignInFirst);
}

// Once the words are known, a failed layout must not lose them: the plain text is delivered and
// the template's number is kept in the result. A refused or impossible call logs one warning; a
// blank layout falls back silently.
TEST(LayOut, FallsBackToThePlainText) {
  struct Fallback {
    const char* name;
    // When unset, the local service answers by itself, and it has no template 999.
    std::optional<test::Reply> reply;
    bool signed_in;
    bool warns;
  };
  const Fallback cases[] = {
      {"a failed format call", test::Reply::json(502, ""), true, true},
      {"an unknown template", std::nullopt, true, true},
      {"a blank layout", test::Reply::json(200, R"({"text":" "})"), true, false},
      {"no access token", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineRig rig;
    if (c.signed_in) rig.sign_in();
    if (c.reply) rig.service->script("POST", kFormat, *c.reply, 1);
    log::Capture logs;
    Recogniser rec;
    // The live text is already there, so no upload is needed. That is why the row without a
    // sign-in can still succeed.
    rec.tx.send("plain words");
    std::vector<std::int16_t> samples(16, 0);
    auto got = run(transcribe(rig.app, rec.handle, samples, "en-US", 999));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, (Delivered{999, "plain words", "plain words", "en-US"}));
    int warnings = 0;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn) {
        ++warnings;
        EXPECT_EQ(r.message.rfind("could not lay the dictation out under its template: ", 0), 0u);
      }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
  }
}

// The credential step as the live recogniser uses it, against the local service and a local
// recogniser: the final text comes back through the handle once the engine asks it to finish.
TEST(Transcribe, FinalTextFromALiveRecogniser) {
  test::FakeRecogniser::Options ro;
  ro.script = test::answer_with("take two", "take two tablets daily");
  auto recogniser = test::FakeRecogniser::start(ro);
  ASSERT_TRUE(recogniser);
  test::EngineRig rig;
  auto record = rig.service->bootstrap();
  // Points the account's record at the local recogniser before signing in, so that the credentials
  // used later lead there.
  record["stt"]["websocket_url"] = (*recogniser)->url();
  rig.service->set_bootstrap(record);
  rig.sign_in();

  // The callback holds references to both the mutex and the lines, so they are declared before the
  // handle and outlive it. The lock is there because lines are added while this test reads them.
  std::mutex m;
  std::vector<std::string> lines;
  auto handle = stream::start("en-US", stt_credentials(rig.app), [&](const stream::Line& line) {
    std::lock_guard lock(m);
    // Joins settled and interim words with a bar. The loop below waits for a line with nothing
    // after the bar, which means that no words are still open.
    lines.push_back(line.text + "|" + line.interim);
  });
  ASSERT_TRUE(handle->control.send(stream::Control::audio(std::vector<std::int16_t>(1024, 5))));
  // The words are on the bar before the key goes up.
  for (int i = 0; i < 500; ++i) {
    {
      // Held only for the check and released before the sleep, so the callback can add lines in
      // between. The loop gives up after 500 turns of 10 ms, about five seconds.
      std::lock_guard lock(m);
      if (!lines.empty() && lines.back() == "take two tablets daily|") break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::int16_t> samples(1024, 5);
  auto got = run(transcribe(rig.app, handle, samples, "en-US", std::nullopt));
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->text, "take two tablets daily");
  // No upload was made, so the text can only have come through the handle.
  EXPECT_EQ(rig.service->requests_to(kTranscribe).size(), 0u);
  auto conns = (*recogniser)->connections();
  ASSERT_EQ(conns.size(), 1u);
  // The recogniser's own token, not the service's access token.
  EXPECT_NE(conns[0].target.find("access_token=" + rig.state->recogniser_token.get()->token + "&"),
            std::string::npos);
  EXPECT_EQ(conns[0].target.find(rig.state->cached_session.get()->access_token), std::string::npos);
}

}  // namespace
}  // namespace velmorin::dictation
