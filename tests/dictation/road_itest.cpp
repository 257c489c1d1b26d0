// Dictations from the hotkey to the pasted text on the real parts: the private audio server's
// microphone, the local recogniser, the fake service; only the desktop (pages, bar, paste,
// front application) is faked.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.hpp"
#include "dictation/finish.hpp"
#include "support/road_rig.hpp"

namespace velmorin::test {
namespace {

std::vector<std::string> seq(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

StereoAudio voice(double seconds = 0.6) { return tone(seconds, 330.0, 0.3); }

const std::string kFormat = "/api/v1/dictation/format";
const std::string kTranscribe = "/api/v1/dictation/transcribe";

std::string reply_json(std::string_view transcript, std::string_view text) {
  json::Value v = json::Value::object();
  v["transcript"] = transcript;
  v["text"] = text;
  return json::compact(v);
}

std::size_t index_of(const std::vector<std::string>& v, std::string_view item, std::size_t nth = 0) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == item && nth-- == 0) return i;
  return v.size();
}

TEST(Road, HoldDictationIsPastedIntoTheFrontApplicationAndKept) {
  RoadOptions o;
  o.script = answer_with("patient reports", "Patient reports chest pain.");
  RoadRig rig(o);
  auto words = speech("patient reports chest pain");
  ASSERT_TRUE(words) << words.error().chain();

  rig.hold();
  ASSERT_TRUE(rig.saw_status("listening"));
  rig.speak(words.take());
  ASSERT_TRUE(rig.heard("Patient reports chest pain."));
  rig.release();

  ASSERT_TRUE(rig.wait_pasted(1));
  EXPECT_EQ(rig.shell.paste->pastes.list().front(), (Pasted{"Patient reports chest pain.", 4242}));
  ASSERT_TRUE(rig.saw_status("idle"));
  ASSERT_TRUE(rig.idle());
  EXPECT_EQ(rig.statuses(), seq({"preparing", "listening", "processing", "idle"}));
  EXPECT_EQ(rig.cues(), seq({"Start", "Stop"}));

  auto conns = rig.recogniser->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_GT(conns[0].audio().size(), 16'000u * 2);  // more than a second of 16-bit audio

  auto kept = rig.kept(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["transcript"], "Patient reports chest pain.");
  EXPECT_EQ(kept[0]["gesture"], "hold");
}


TEST(Road, LatchedDictationIsLaidOutUnderItsTemplate) {
  struct Case {
    const char* name;
    bool chosen;                         // a choice made on the bar
    std::optional<std::int64_t> picked;  // what was chosen (nothing: plain dictation)
    std::optional<std::int64_t> sent;    // the template the layout is asked for
    const char* pasted;
  };
  const Case cases[] = {
      {"the account's default", false, std::nullopt, 12, "Progress note\n\nThe heart sounds are normal."},
      {"one chosen on the bar", true, 11, 11, "SOAP note\n\nThe heart sounds are normal."},
      {"plain dictation chosen", true, std::nullopt, std::nullopt, "The heart sounds are normal."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadOptions o;
    o.script = answer_with("the heart", "The heart sounds are normal.");
    RoadRig rig(o);
    rig.state->settings.with([&](config::Settings& s) {
      s.template_chosen = c.chosen;
      s.note_template_id = c.picked;
    });

    rig.double_tap();
    ASSERT_TRUE(rig.saw_status("listening"));
    rig.speak(voice());
    ASSERT_TRUE(rig.heard("The heart sounds are normal."));
    ASSERT_TRUE(rig.bootstrap_cached());
    rig.tap();

    ASSERT_TRUE(rig.wait_pasted(1));
    EXPECT_EQ(rig.pasted(), std::vector<std::string>{c.pasted});
    ASSERT_TRUE(rig.saw_status("idle"));
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(rig.statuses(), seq({"preparing", "listening", "processing", "idle"}));
    EXPECT_EQ(rig.cues(), seq({"Start", "Stop"}));

    auto formats = rig.service->requests_to(kFormat);
    if (c.sent) {
      ASSERT_EQ(formats.size(), 1u);
      auto body = formats[0].json();
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["note_template_id"], *c.sent);
      EXPECT_EQ((*body)["text"], "The heart sounds are normal.");
    } else {
      EXPECT_TRUE(formats.empty());
    }
    // The live text was used: nothing was uploaded to be transcribed.
    EXPECT_TRUE(rig.service->requests_to(kTranscribe).empty());

    auto kept = rig.kept(1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["text"], c.pasted);
    EXPECT_EQ(kept[0]["gesture"], "latched");
  }
}

TEST(Road, LiveRecognitionBreakingMidWayIsTranscribedFromTheUpload) {
  struct Case {
    const char* name;
    void (*breaks)(RecogniserPeer&);
  };
  const Case cases[] = {
      {"the recogniser closes the socket", [](RecogniserPeer& p) { p.close(); }},
      {"the connection drops", [](RecogniserPeer& p) { p.end(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadOptions o;
    o.script = [breaks = c.breaks, done = false](RecogniserPeer& peer,
                                                 const RecogniserFrame& f) mutable {
      if (done || f.kind != RecogniserFrame::Kind::Binary || f.is_keep_alive()) return;
      done = true;
      peer.send_text(result_json("patient reports", false));
      breaks(peer);
    };
    RoadRig rig(o);
    rig.service->set_transcript("Patient reports shortness of breath.");

    rig.hold();
    ASSERT_TRUE(rig.saw_status("listening"));
    rig.speak(voice(0.4));
    ASSERT_TRUE(rig.recogniser->wait_until(
        [](const auto& conns) { return !conns.empty() && conns[0].ended; }));
    // Speech after the break is still recorded for the upload.
    rig.speak(voice(0.4));
    rig.release();

    ASSERT_TRUE(rig.wait_pasted(1));
    EXPECT_EQ(rig.pasted(), std::vector<std::string>{"Patient reports shortness of breath."});
    ASSERT_TRUE(rig.saw_status("idle"));
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(rig.statuses(), seq({"preparing", "listening", "processing", "idle"}));
    EXPECT_FALSE(rig.shell.pages->payloads(dictation::kInterimEvent).empty());

    auto uploads = rig.service->requests_to(kTranscribe);
    ASSERT_EQ(uploads.size(), 1u);
    auto parts = uploads[0].parts();
    auto audio = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.name == "audio"; });
    ASSERT_NE(audio, parts.end());
    // Both stretches of speech: more than 0.7 s of 16-bit audio.
    EXPECT_GT(audio->data.size(), 44u + 16'000u * 2 * 7 / 10);
    EXPECT_EQ(rig.kept(1).size(), 1u);
  }
}

TEST(Road, CancelledDictationIsDroppedWithoutAWord) {
  struct Case {
    const char* name;
    bool latched;
    void (*cancel)(RoadRig&);
  };
  const Case cases[] = {
      {"Escape during a hold",
       false,
       [](RoadRig& r) {
         auto down = r.tap_device->press(53);
         (void)r.tap_device->release(53);
         ASSERT_TRUE(down.verdict);
       }},
      {"the cancel call during a latched dictation", true,
       [](RoadRig& r) { ASSERT_TRUE(dictation::cancel(r.app)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadOptions o;
    o.script = answer_with("the patient", "The patient is well.");
    RoadRig rig(o);

    if (c.latched)
      rig.double_tap();
    else
      rig.hold();
    ASSERT_TRUE(rig.saw_status("listening"));
    rig.speak(voice());
    c.cancel(rig);
    ASSERT_TRUE(rig.saw_cue("Discard"));
    if (!c.latched) rig.release();
    ASSERT_TRUE(rig.saw_status("idle"));
    ASSERT_TRUE(rig.idle());

    EXPECT_TRUE(rig.pasted().empty());
    EXPECT_TRUE(rig.shell.paste->copies.list().empty());
    EXPECT_EQ(rig.statuses(), seq({"preparing", "listening", "idle"}));
    EXPECT_EQ(rig.cues(), seq({"Start", "Discard"}));
    EXPECT_EQ(rig.timeline().back(), "status idle");
    EXPECT_TRUE(rig.service->requests_to(kTranscribe).empty());
    EXPECT_TRUE(rig.service->history().empty());
    // The recogniser was let go without being asked for a final text.
    ASSERT_TRUE(rig.recogniser->wait_until(
        [](const auto& conns) { return conns.size() == 1 && conns[0].ended; }));
  }
}

// Three dictations in quick succession whose first takes longest to become text: they are
// pasted in the order they were finished, and one that comes out blank keeps the order too.
TEST(Road, QuickDictationsArePastedInTheOrderTheyWereFinished) {
  struct Case {
    const char* name;
    bool first_latched;  // laid out under the account's template
    bool blank_middle;
    std::vector<std::string> pasted;
  };
  const Case cases[] = {
      {"the first uploads slowly", false, false, seq({"First.", "Second.", "Third."})},
      {"the first is laid out slowly", true, false,
       seq({"Progress note\n\nFirst.", "Second.", "Third."})},
      {"the middle one is blank", false, true, seq({"First.", "Third."})},
  };
  // Longer than the two dictations that follow take to be spoken and pasted.
  const auto slow = 5s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadOptions o;
    RecogniserScript first =
        c.first_latched ? answer_with("first", "First.")
                        : RecogniserScript([](RecogniserPeer& peer, const RecogniserFrame& f) {
                            if (f.kind == RecogniserFrame::Kind::Binary && !f.is_keep_alive())
                              peer.end();
                          });
    o.script = per_connection({first, answer_with("", c.blank_middle ? " " : "Second."),
                               answer_with("", "Third.")});
    RoadRig rig(o);
    if (c.first_latched) {
      test::Reply r{200, R"({"text":"Progress note\n\nFirst."})"};
      r.delay = slow;
      rig.service->script("POST", kFormat, r, 1);
    } else {
      test::Reply r{200, reply_json("first", "First.")};
      r.delay = slow;
      rig.service->script("POST", kTranscribe, r, 1);
    }
    if (c.blank_middle) rig.service->script("POST", kTranscribe, test::Reply{200, reply_json("", "")}, 1);

    if (c.first_latched) {
      rig.double_tap();
      ASSERT_TRUE(rig.saw_status("listening"));
      rig.speak(voice(0.4));
      ASSERT_TRUE(rig.heard("First."));
      ASSERT_TRUE(rig.bootstrap_cached());
      rig.tap();
      ASSERT_TRUE(rig.saw_status("processing"));
      // Past the double-tap window, so the next press starts a hold of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(o.double_tap_ms + 100));
    } else {
      rig.dictate(voice(0.4));
    }
    rig.dictate(voice(0.4), c.blank_middle ? "" : "Second.");
    rig.dictate(voice(0.4), "Third.");

    const auto& expected = c.pasted;
    ASSERT_TRUE(rig.wait_pasted(expected.size()));
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(rig.pasted(), expected);
    EXPECT_EQ(rig.recogniser->connections().size(), 3u);

    // All three were finished before the first could be pasted.
    auto road = rig.timeline();
    const auto first_paste = std::find_if(road.begin(), road.end(), [](const std::string& l) {
      return l.rfind("paste ", 0) == 0;
    });
    EXPECT_LT(index_of(road, "status processing", 2),
              static_cast<std::size_t>(first_paste - road.begin()));

    // Only what was pasted is kept.
    EXPECT_EQ(rig.kept(expected.size()).size(), expected.size());
  }
}

TEST(Road, HoldPastTheRecordingCapIsDeliveredWithoutTheRelease) {
  RoadOptions o;
  o.timings.recording_cap = 32'000;  // two seconds
  o.script = answer_with("", "A long history of palpitations.");
  RoadRig rig(o);

  rig.hold();
  ASSERT_TRUE(rig.saw_status("listening"));
  // The words are heard before the cap is reached: the microphone may take the audio faster
  // than it is spoken.
  rig.mic->play(voice(0.5));
  ASSERT_TRUE(rig.heard("A long history of palpitations."));
  rig.mic->play(voice(3.0));
  ASSERT_TRUE(rig.wait_pasted(1));
  EXPECT_EQ(rig.pasted(), std::vector<std::string>{"A long history of palpitations."});
  ASSERT_TRUE(rig.saw_status("idle"));
  // The release that follows has nothing left to finish.
  rig.release();
  ASSERT_TRUE(rig.idle());
  rig.shell.main->settle();
  EXPECT_EQ(rig.statuses(), seq({"preparing", "listening", "processing", "idle"}));
  EXPECT_EQ(rig.cues(), seq({"Start", "Stop"}));
  EXPECT_EQ(rig.pasted().size(), 1u);

  auto kept = rig.kept(1);
  ASSERT_EQ(kept.size(), 1u);
  // The recording stopped at the cap (give or take the last frame let in).
  const auto ms = std::stoll(kept[0]["duration_ms"].get<std::string>());
  EXPECT_GE(ms, 2000);
  EXPECT_LE(ms, 2100);
}

}  // namespace
}  // namespace velmorin::test
