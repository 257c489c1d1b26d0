/*
 * Checks how JSON bodies become service records and back: which bodies read, what error chain the
 * others give, which values land in the fields, and the exact text written. The table test sends
 * each body through reader<T>, which hides the record type behind a plain string function, so it
 * sees errors but no values. The later tests call read and to_text directly to check the values,
 * the absence of secrets in errors, and that a written record reads back equal. The tests share no
 * state and can run in any order.
 */
#include "api/records.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace velmorin::api {
namespace {

// Reads `body` as the named record and answers the error chain, or "" when it reads.
using Reader = std::function<std::string(std::string_view)>;
// Fixes T inside a lambda that captures nothing, so readers for different record types share the
// type Reader and can sit in one array. The value read is dropped, since the table judges errors
// alone.
template <class T>
Reader reader() {
  return [](std::string_view body) {
    auto r = read<T>(body);
    return r ? std::string() : r.error().chain();
  };
}

// Keys a record does not know are skipped, even when repeated, as "scope" is in the token rows. A
// known key given twice is an error, also in a nested object: two "email" keys under "user" fail
// as "token reply.user". This is stricter than failure_text, where the last of two "error" keys
// wins.
TEST(ServiceRecords, ReadingRules) {
  struct Case {
    // Used just to label a failing row. The name that opens an error chain comes from the record's
    // reader and can differ, as "token" and "token reply" do.
    const char* record;
    Reader read;
    const char* body;
    // The whole chain is compared, punctuation included. A wrong type is reported at the field
    // itself, a missing or repeated key at the object that holds it. List elements show as []
    // without their index, as in "bootstrap.note_templates[].id".
    const char* error;  // "" when readable
  };
  // Absent and null are not the same. Optional fields such as "expires_in" or "theme" take null as
  // unset, but "note_templates" and "stt", which may be left out, refuse it. Integers must be
  // written as integers: 3600.5, 1e3 and "12" are refused, and so is -1 where the field is
  // unsigned, while 18446744073709551615 still fits.
  const Case cases[] = {
      {"session", reader<Session>(),
       R"({"access_token":"a","refresh_token":"r","expires_at":1700000000,"email":"e"})", ""},
      {"session", reader<Session>(),
       R"({"email":"e","full_name":null,"expires_at":0,"refresh_token":"r","access_token":"a","id":7})",
       ""},
      {"session", reader<Session>(), R"({"access_token":"a","refresh_token":"r","email":"e"})",
       "session: missing key \"expires_at\""},
      {"session", reader<Session>(),
       R"({"access_token":"a","refresh_token":"r","expires_at":18446744073709551615,"email":"e"})",
       ""},
      {"session", reader<Session>(),
       R"({"access_token":"a","refresh_token":"r","expires_at":-1,"email":"e"})",
       "session.expires_at: expected an unsigned 64-bit integer"},
      {"session", reader<Session>(),
       R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"email":"e"})",
       "session: key \"access_token\" given twice"},
      {"token", reader<TokenResponse>(), R"({"access_token":"a"})", ""},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","meta":{"k":1,"k":2}})", ""},
      {"token", reader<TokenResponse>(),
       R"({"access_token":"a","user":{"email":"e","id":1,"id":2},"scope":"x","scope":"y"})", ""},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","user":{"email":"e","email":"f"}})",
       "token reply.user: key \"email\" given twice"},
      {"token", reader<TokenResponse>(),
       R"({"access_token":"a","refresh_token":null,"expires_in":null,"user":null})", ""},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","expires_in":3600.5})",
       "token reply.expires_in: expected an unsigned 64-bit integer"},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","expires_in":-1})",
       "token reply.expires_in: expected an unsigned 64-bit integer"},
      {"token", reader<TokenResponse>(), R"({"access_token":null})",
       "token reply.access_token: expected a string"},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","user":{"email":7}})",
       "token reply.user.email: expected a string"},
      {"token", reader<TokenResponse>(), R"({"access_token":"a","user":[]})",
       "token reply.user: expected an object"},
      {"bootstrap", reader<Bootstrap>(), R"({"default_language":"en-US"})", ""},
      {"bootstrap", reader<Bootstrap>(), R"({})", "bootstrap: missing key \"default_language\""},
      {"bootstrap", reader<Bootstrap>(), R"({"default_language":"de","note_templates":null})",
       "bootstrap.note_templates: expected a list"},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","default_note_template_id":null})", ""},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","note_templates":[{"id":1,"name":"a","folder_id":null},{"id":2,"name":"b"}]})",
       ""},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","note_templates":[{"id":"12","name":"a"}]})",
       "bootstrap.note_templates[].id: expected a signed 64-bit integer"},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","note_template_folders":[{"id":1}]})",
       "bootstrap.note_template_folders[]: missing key \"name\""},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","note_templates":[{"id":1,"name":"a","tags":{"t":1,"t":2}}]})",
       ""},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","stt":{"terms":[],"terms":["x"]}})",
       "bootstrap.stt: key \"terms\" given twice"},
      {"bootstrap", reader<Bootstrap>(), R"({"default_language":"de","stt":null})",
       "bootstrap.stt: expected an object"},
      {"bootstrap", reader<Bootstrap>(), R"({"default_language":"de","stt":{"terms":["a",1]}})",
       "bootstrap.stt.terms[]: expected a string"},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","desktop_preferences":{"theme":"blue"}})",
       "bootstrap.desktop_preferences.theme: expected a theme (\"dark\", \"light\" or \"system\")"},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","desktop_preferences":{"theme":null,"sounds":null}})", ""},
      {"bootstrap", reader<Bootstrap>(),
       R"({"default_language":"de","desktop_preferences":{"double_tap_ms":1e3}})",
       "bootstrap.desktop_preferences.double_tap_ms: expected an unsigned 64-bit integer"},
      {"bootstrap", reader<Bootstrap>(), R"([{"default_language":"de"}])",
       "bootstrap: expected an object"},
      {"bootstrap", reader<Bootstrap>(), "", "bootstrap: not valid JSON (at byte 1)"},
      {"transcription", reader<Transcription>(), R"({})", ""},
      {"transcription", reader<Transcription>(), R"({"text":null})",
       "transcription.text: expected a string"},
      {"stt token", reader<SttToken>(), R"({"access_token":"t","expires_in":60})", ""},
      {"stt token", reader<SttToken>(), R"({})", "stt token: missing key \"access_token\""},
      {"web session", reader<WebSession>(), R"({"url":"https://x/y"})", ""},
      {"web session", reader<WebSession>(), R"({"url":5})", "web session.url: expected a string"},
      {"formatted", reader<Formatted>(), R"({})", ""},
      {"formatted", reader<Formatted>(), R"({"text":false})",
       "formatted text.text: expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.error) << c.record << " " << c.body;
}

// Covers what the table cannot see: the values that reach the fields, first from the smallest body
// that reads, then from one that fills nearly everything.
TEST(ServiceRecords, ReadValues) {
  auto b = read<Bootstrap>(R"({"default_language":"de-DE"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->default_language, "de-DE");
  EXPECT_EQ(b->default_note_template_id, std::nullopt);
  EXPECT_TRUE(b->note_templates.empty());
  EXPECT_TRUE(b->note_template_folders.empty());
  // A left-out object equals a default-constructed one, so callers need no separate check for its
  // presence.
  EXPECT_EQ(b->stt, Stt{});
  EXPECT_EQ(b->desktop_preferences, DesktopPreferences{});
  EXPECT_FALSE(b->desktop_preferences.any());

  // "user_id" is unknown to the record and must not disturb the rest. The second template leaves
  // "folder_id" out and the folder gives "parent_id" as null; both must end up as nullopt. The ids
  // of -4 show that template ids are signed.
  auto full = read<Bootstrap>(R"({
    "default_language": "en-GB", "default_note_template_id": -4, "user_id": 99,
    "note_templates": [{"id": 3, "name": "SOAP", "folder_id": 8}, {"id": -4, "name": "Plain"}],
    "note_template_folders": [{"id": 8, "name": "Clinic", "parent_id": null}],
    "stt": {"websocket_url": "wss://x/", "environment": "prod", "service": "med",
            "stt_context": "c", "terms": ["a", "b"], "department": "d", "topic": "t"},
    "desktop_preferences": {"sounds": false, "theme": "system", "hotkey_key": "F5",
                            "hotkey_modifiers": ["ctrl"], "double_tap_ms": 300}})");
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->default_note_template_id, -4);
  EXPECT_EQ(full->note_templates, (std::vector<Template>{{3, "SOAP", 8}, {-4, "Plain", std::nullopt}}));
  EXPECT_EQ(full->note_template_folders, (std::vector<TemplateFolder>{{8, "Clinic", std::nullopt}}));
  // The values are positional, so they depend on the order of the members in Stt. Most are
  // strings, and swapping two members would still compile but make this comparison fail.
  EXPECT_EQ(full->stt, (Stt{"wss://x/", "prod", "med", "c", {"a", "b"}, "d", "t"}));
  // Preferences are set by name, and those missing from the body stay unset here, so equality also
  // proves that the reader did not invent a value for them.
  DesktopPreferences prefs;
  prefs.sounds = false;
  prefs.theme = config::Theme::System;
  prefs.hotkey_key = "F5";
  prefs.hotkey_modifiers = std::vector<std::string>{"ctrl"};
  prefs.double_tap_ms = 300;
  EXPECT_EQ(full->desktop_preferences, prefs);

  auto t = read<TokenResponse>(R"({"access_token":"a","expires_in":3600,"user":{"email":"e"}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->expires_in, 3600u);
  EXPECT_EQ(t->refresh_token, std::nullopt);
  EXPECT_EQ(t->user, (TokenUser{"e", std::nullopt}));
}

// Each body fails in a different way: a list where a string belongs, a string where a number
// belongs, and text cut off inside a string. The last one matters because a parse error must give
// a position and not quote the input around it.
TEST(ServiceRecords, ErrorsNeverCarryTheValue) {
  const char* bodies[] = {
      R"({"access_token":["tok-SECRET"],"refresh_token":"r","expires_at":1,"email":"e"})",
      R"({"access_token":"tok-SECRET","refresh_token":"tok-SECRET","expires_at":"tok-SECRET","email":"e"})",
      R"({"access_token":"tok-SECRET)",
  };
  for (const char* body : bodies) {
    auto r = read<Session>(body);
    // error() is meaningful just for a failed read, so a body that reads after all stops the test
    // here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().find("SECRET"), std::string::npos) << r.error().chain();
  }
}

// The text is compared as a whole, so key order, spacing and the handling of unset fields are all
// fixed. Sessions, templates and folders write an unset field as null, whereas preferences leave
// it out.
TEST(ServiceRecords, WritersAreByteExact) {
  Session s{"acc", "ref", 1700000000, "a@b.c", std::nullopt};
  EXPECT_EQ(to_text(s),
            R"({"access_token":"acc","refresh_token":"ref","expires_at":1700000000,"email":"a@b.c","full_name":null})");
  auto back = read<Session>(to_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  s.full_name = "Dr Ö \"Q\"";
  // This is 2^64 - 1, the largest value the field holds. A detour through a signed integer or a
  // double would change it, since a double rounds it up to 2^64.
  s.expires_at = 18446744073709551615u;
  EXPECT_EQ(to_text(s),
            "{\"access_token\":\"acc\",\"refresh_token\":\"ref\",\"expires_at\":18446744073709551615,"
            "\"email\":\"a@b.c\",\"full_name\":\"Dr Ö \\\"Q\\\"\"}");
  EXPECT_EQ(*read<Session>(to_text(s)), s);

  EXPECT_EQ(to_text(Template{12, "SOAP", std::nullopt}), R"({"id":12,"name":"SOAP","folder_id":null})");
  EXPECT_EQ(to_text(Template{-1, "x", 3}), R"({"id":-1,"name":"x","folder_id":3})");
  EXPECT_EQ(to_text(TemplateFolder{5, "Clinic", std::nullopt}),
            R"({"id":5,"name":"Clinic","parent_id":null})");
  EXPECT_EQ(to_text(TemplateFolder{5, "Clinic", 2}), R"({"id":5,"name":"Clinic","parent_id":2})");

  DesktopPreferences p;
  // With nothing set, the object is empty and not a row of nulls.
  EXPECT_EQ(to_text(p), "{}");
  // False is a value of its own and must be written; a writer that tested the value instead of its
  // presence would lose it.
  p.sounds = false;
  EXPECT_EQ(to_text(p), R"({"sounds":false})");
  // The fields are set in a different order from the output, which lists its keys alphabetically
  // from "ai_cleanup" to "theme".
  p.theme = config::Theme::Light;
  p.ai_cleanup = true;
  p.save_dictations = false;
  p.hotkey_key = "KeyK";
  // Modifiers keep the order given: "meta" stays ahead of "ctrl", although the keys around them
  // are sorted.
  p.hotkey_modifiers = std::vector<std::string>{"meta", "ctrl"};
  p.double_tap_ms = 400;
  EXPECT_EQ(to_text(p),
            R"({"ai_cleanup":true,"double_tap_ms":400,"hotkey_key":"KeyK","hotkey_modifiers":["meta","ctrl"],"save_dictations":false,"sounds":false,"theme":"light"})");
  // Reading the text back must restore every preference, including the theme, which travels as the
  // word "light".
  auto again = read<DesktopPreferences>(to_text(p));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
}

}  // namespace
}  // namespace velmorin::api
