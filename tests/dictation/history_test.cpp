/*
 * Hands finished dictations to `keep` and checks what reaches the rig's service and what is
 * logged. The upload runs apart from the caller, so a test first waits in `logged` for the outcome
 * line and only then reads the requests. A dictation that is skipped leaves no such line, which is
 * why that test ends with one that is kept. The fixture supplies a signed-in engine with an empty
 * request list and one log capture for the whole test.
 */
#include "dictation/history.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/engine_rig.hpp"

namespace velmorin::dictation::history {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRecord = "/api/v1/dictation/record";

// The template comes last here so that it can be left out, but first in the braces, following the
// field order of `Delivered`.
dictation::Delivered delivered(std::string transcript, std::string text,
                               std::optional<std::int64_t> note_template = std::nullopt) {
  return {note_template, std::move(transcript), std::move(text), "en-GB"};
}

// Waits for the upload task's one log line.
bool logged(const log::Capture& logs, std::string_view needle) {
  // Up to 500 looks 10 ms apart give the upload about five seconds, and a line that is already
  // there returns at once.
  for (int i = 0; i < 500; ++i) {
    if (logs.contains(needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class History : public ::testing::Test {
 protected:
  // Clearing after the sign-in leaves only requests made by the test itself.
  void SetUp() override { rig.sign_in(); rig.service->clear_requests(); }
  test::EngineRig rig;
  log::Capture logs;
};

TEST_F(History, TheMultipartBody) {
  struct Case {
    bool latched;
    std::optional<std::int64_t> note_template;
    std::size_t samples;
    std::vector<std::string> names;
    std::string gesture, duration;
    const char* logged;
  };
  // The order counts as well as the names, because the checks below read the parts by position.
  const std::vector<std::string> seven = {"audio", "transcript", "text", "language",
                                          "duration_ms", "gesture", "device_name"};
  auto eight = seven;
  eight.push_back("note_template_id");
  // The durations follow from 16 samples to the millisecond: 24,000 samples give 1500, while 15
  // fall short of one millisecond and are rounded down to 0.
  const Case cases[] = {
      {false, std::nullopt, 24'000, seven, "hold", "1500", "kept 1.5s of dictation"},
      {true, 12, 15, eight, "latched", "0", "kept 0.0s of dictation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gesture);
    rig.service->clear_requests();
    keep(rig.app, std::vector<std::int16_t>(c.samples, 9),
         delivered("raw words", "Laid out words", c.note_template), c.latched);
    // `logs` spans both cases, so the different durations in the text keep the first case's line
    // from ending the second case's wait.
    ASSERT_TRUE(logged(logs, std::string("[velmorin_desktop_lib::history][INFO] ") + c.logged));
    auto sent = rig.service->requests_to(kRecord);
    ASSERT_EQ(sent.size(), 1u);
    auto parts = sent[0].parts();
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    ASSERT_EQ(names, c.names);
    EXPECT_EQ(parts[0].filename, "dictation.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    // A WAV header of 44 bytes and two bytes per sample: 48,044 bytes for the first case and 74
    // for the second.
    EXPECT_EQ(parts[0].data.size(), 44 + 2 * c.samples);
    EXPECT_EQ(parts[1].data, "raw words");
    EXPECT_EQ(parts[2].data, "Laid out words");
    EXPECT_EQ(parts[3].data, "en-GB");
    EXPECT_EQ(parts[4].data, c.duration);
    EXPECT_EQ(parts[5].data, c.gesture);
    EXPECT_EQ(parts[6].data, api::device_name());
    for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_FALSE(parts[i].filename);
    if (c.note_template) {
      EXPECT_EQ(parts[7].data, "12");
    }
  }
}

TEST_F(History, WhatIsNotKept) {
  struct Case {
    const char* name;
    bool save;
    std::size_t samples;
    dictation::Delivered what;
  };
  // Each case breaks one condition and meets the others, so a skip can have only one cause. The
  // last shows that a blank transcript is enough even when there is a text.
  const Case cases[] = {
      {"saving is off", false, 1600, delivered("words", "words")},
      {"no audio", true, 0, delivered("words", "words")},
      {"a blank transcript with a text", true, 1600, delivered(" \n", "Progress note")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.state->settings.with([&](config::Settings& s) { s.save_dictations = c.save; });
    keep(rig.app, std::vector<std::int16_t>(c.samples, 1), c.what, false);
  }
  // A kept one afterwards shows that the ones before sent nothing.
  rig.state->settings.with([](config::Settings& s) { s.save_dictations = true; });
  keep(rig.app, std::vector<std::int16_t>(1600, 1), delivered("kept", "kept"), false);
  ASSERT_TRUE(logged(logs, "kept 0.1s of dictation"));
  auto sent = rig.service->requests_to(kRecord);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].parts()[1].data, "kept");
  // One record in all means that the skipped dictations were not logged either.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST_F(History, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    std::optional<test::Reply> reply;
    bool signed_in;
    std::string message;
  };
  const std::string base = rig.service->base_url();
  // The signed-out case has to stay last, because nothing in the loop signs in again. The 404 gets
  // a message built from the server's address instead of its own body, whereas the 422 passes its
  // `message` on.
  const Case cases[] = {
      {"an out-of-date server", test::Reply::json(404, R"({"error":"nope"})"), true,
       base + " cannot keep dictations yet — the server needs updating"},
      {"a refusal", test::Reply::json(422, R"({"message":"Too long"})"), true, "Too long"},
      {"signed out", std::nullopt, false, "Sign in to Velmorin first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case lets the count of one below cover that case alone.
    log::Capture these;
    if (c.reply) rig.service->script("POST", kRecord, *c.reply, 1);
    if (!c.signed_in) {
      rig.state->cached_session.set(std::nullopt);
      rig.state->settings.with([](config::Settings& s) { s.account_email.reset(); });
    }
    keep(rig.app, std::vector<std::int16_t>(1600, 1), delivered("words", "words"), false);
    ASSERT_TRUE(logged(these, "[velmorin_desktop_lib::history][WARN] could not keep this dictation: " +
                                  c.message));
    EXPECT_EQ(these.records().size(), 1u);
  }
}

}  // namespace
}  // namespace velmorin::dictation::history
