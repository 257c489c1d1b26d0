/*
 * Feeds recogniser records, written as JSON, to a Transcript and checks what it commits, what it
 * only shows as interim, and which records it leaves alone. Committed text builds up from one
 * absorb to the next, so the table tests make a fresh Transcript for each row. The later tests
 * cover the free absorb, which takes typed messages and passes new lines to a sink, and the JSON a
 * Line writes.
 */
#include "stream/transcript.hpp"

#include <gtest/gtest.h>

namespace velmorin::stream {
namespace {

std::string final_result(std::string_view words) {
  return json::compact(json::Value{{"transcription", words}, {"is_final", true}});
}
std::string interim_result(std::string_view words) {
  return json::compact(json::Value{{"transcription", words}, {"is_final", false}});
}

// Each piece is trimmed, and a space goes before it unless it opens with punctuation or nothing is
// committed yet. In the fourth row "Really" and "?" give "Really?", "! yes" makes it "Really?!
// yes", and "a" gets its space again. A dash does not count as such punctuation, and the trimming
// covers the no-break and ideographic spaces too.
TEST(Transcript, FinalResultsJoinWithSpacesExceptBeforePunctuation) {
  struct Case {
    std::vector<std::string> finals;
    std::string text;
  };
  const Case cases[] = {
      {{"hello", "world"}, "hello world"},
      {{"hello", ", world"}, "hello, world"},
      {{"Stop", "."}, "Stop."},
      {{"Really", "?", "! yes", "; and", ": then", "a"}, "Really?! yes; and: then a"},
      {{". first"}, ". first"},
      {{"  padded \t", "\u00a0nbsp\u3000"}, "padded nbsp"},
      {{"a", "- dash"}, "a - dash"},
  };
  for (const auto& c : cases) {
    Transcript t;
    std::optional<Line> last;
    // A final's line carries the whole text so far, not just the new piece, so the last line must
    // equal the row's full text.
    for (const auto& f : c.finals) last = t.absorb(final_result(f));
    EXPECT_EQ(t.text(), c.text);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (Line{c.text, ""}));
  }
}

TEST(Transcript, InterimIsShownAndSetsPendingUntilAFinalComes) {
  Transcript t;
  t.absorb(final_result("Patient"));
  auto interim = t.absorb(interim_result(" hel "));
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, (Line{"Patient", "hel"}));
  EXPECT_TRUE(t.pending());
  EXPECT_EQ(t.text(), "Patient");

  // A blank candidate yields nothing and leaves pending alone, final or not.
  EXPECT_FALSE(t.absorb(final_result(" \n\u2003")));
  EXPECT_FALSE(t.absorb(R"({"is_final":true})"));
  EXPECT_TRUE(t.pending());

  // The final takes the interim's place: the result is "Patient hello", with no trace of "hel".
  auto fin = t.absorb(final_result("hello"));
  ASSERT_TRUE(fin);
  EXPECT_EQ(*fin, (Line{"Patient hello", ""}));
  EXPECT_FALSE(t.pending());
}

// An empty or null transcription falls through to the first alternative's transcript; a filled one
// wins over it.
TEST(Transcript, CandidateIsTranscriptionElseFirstAlternative) {
  struct Case {
    const char* record;
    const char* text;  // committed after this one final record; nullptr: nothing merged
  };
  const Case cases[] = {
      {R"({"transcription":"","is_final":true,"channel":{"alternatives":[{"transcript":"fine"}]}})",
       "fine"},
      {R"({"transcription":null,"is_final":true,"channel":{"alternatives":[{"transcript":"one"},{"transcript":"two"}]}})",
       "one"},
      {R"({"transcription":"given","is_final":true,"channel":{"alternatives":[{"transcript":"alt"}]}})",
       "given"},
      {R"({"is_final":true,"channel":{"alternatives":[{"confidence":0.9}]}})", nullptr},
      {R"({"is_final":true,"channel":{}})", nullptr},
      {R"({"is_final":true,"channel":null})", nullptr},
      // Extra keys are read past.
      {R"({"transcription":"ok","is_final":true,"confidence":0.8,"words":[{"w":"ok","start":0.1}]})",
       "ok"},
      // The array form: the same fields by position.
      {R"(["arr",true,null])", "arr"},
      {R"([null,true,{"alternatives":[{"transcript":"by position"}]}])", "by position"},
      {R"(["short",true])", "short"},
      {R"(["interim only"])", nullptr},
  };
  for (const auto& c : cases) {
    Transcript t;
    auto line = t.absorb(c.record);
    if (c.text) {
      ASSERT_TRUE(line) << c.record;
      EXPECT_EQ(t.text(), c.text) << c.record;
    } else {
      // Only the text is checked here, since a row may still give a line: the last has no flag, so
      // it counts as interim and commits nothing.
      EXPECT_EQ(t.text(), "") << c.record;
    }
  }
  Transcript t;
  auto line = t.absorb(R"(["interim only"])");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->interim, "interim only");
}

TEST(Transcript, UnreadableRecordsAreIgnored) {
  const char* records[] = {
      "not json",
      R"({"transcription":"x","is_final":true} trailing)",
      R"({"transcription":"x","is_final":true}{})",
      R"({"transcription":"x","transcription":"y","is_final":true})",
      R"({"transcription":"x","is_final":true,"channel":{"alternatives":[],"alternatives":[]}})",
      R"({"transcription":"x","is_final":"true"})",
      R"({"transcription":"x","is_final":null})",
      R"({"transcription":7,"is_final":true})",
      R"({"is_final":true,"channel":{"alternatives":[{"transcript":null}]}})",
      R"({"is_final":true,"channel":{"alternatives":[{"transcript":3}]}})",
      R"({"is_final":true,"channel":{"alternatives":null}})",
      R"({"is_final":true,"channel":[]})",
      R"(["x",true,null,"fourth"])",
      R"(["x","yes"])",
      R"("just text")",
      "{\"transcription\":\"\xff\",\"is_final\":true}",
  };
  for (const char* r : records) {
    Transcript t;
    // Something is pending first, so that a rejected record can be seen to leave it set. Null is
    // refused for the flag and for alternatives, though it is accepted for transcription and
    // channel.
    t.absorb(interim_result("kept"));
    EXPECT_FALSE(t.absorb(r)) << r;
    EXPECT_EQ(t.text(), "") << r;
    EXPECT_TRUE(t.pending()) << r;
  }
  // A repeated key inside what the record does not read leaves it readable.
  Transcript words;
  auto line = words.absorb(
      R"({"is_final":true,"channel":{"alternatives":[{"transcript":"fine",)"
      R"("words":[{"word":"fine","start":0.1,"start":0.1}]}]},"metadata":{"id":1,"id":2}})");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (Line{"fine", ""}));
  // Trailing JSON white space is not a trailing character.
  Transcript t;
  EXPECT_TRUE(t.absorb(final_result("x") + " \n\t"));
}

// The return value says whether to go on: of these messages only Close gives false, and even an
// unreadable text gives true.
TEST(Absorb, TextMergesCloseStopsOthersAreIgnored) {
  Transcript t;
  std::vector<Line> shown;
  LineSink sink = [&](const Line& l) { shown.push_back(l); };
  EXPECT_TRUE(absorb({Message::Kind::Text, interim_result("hi")}, t, sink));
  EXPECT_TRUE(absorb({Message::Kind::Binary, final_result("binary")}, t, sink));
  EXPECT_TRUE(absorb({Message::Kind::Ping, {}}, t, sink));
  EXPECT_TRUE(absorb({Message::Kind::Pong, {}}, t, sink));
  EXPECT_TRUE(absorb({Message::Kind::Text, "garbage"}, t, sink));
  EXPECT_FALSE(absorb({Message::Kind::Close, {}}, t, sink));
  // The binary message held a readable final, so one shown line and a still pending interim prove
  // that its kind alone kept it out.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Line{"", "hi"}));
  EXPECT_TRUE(t.pending());
}

TEST(Line, WrittenCompactlyTextFirst) {
  EXPECT_EQ((Line{"b \"q\"", "a"}).write(), R"({"text":"b \"q\"","interim":"a"})");
  EXPECT_EQ(Line{}.write(), R"({"text":"","interim":""})");
}

}  // namespace
}  // namespace velmorin::stream
