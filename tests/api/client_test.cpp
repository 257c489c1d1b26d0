// The service client against the local fake service: what each endpoint sends, how replies and
// failures come back, and the limits.
#include "api/client.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"

namespace velmorin::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::FakeService;
using test::RecordedRequest;
using test::Reply;

// Drives a task to its end on the process-wide runtime while the test's thread blocks, so a test
// body can stay ordinary code. The task is moved in and is used up by the call.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::Runtime::global().executor(), std::move(task));
}

// None on success, else the error's message (what a page would show).
using Outcome = std::optional<std::string>;

// Brings calls with different result types down to one type, so that a single table can hold them.
// The value of a success is dropped here; tests that need it run the call directly.
template <class T>
rt::Task<Outcome> outcome(rt::Task<Result<T>> task) {
  auto r = co_await std::move(task);
  if (r) co_return std::nullopt;
  co_return r.error().message();
}

// Throws the result away, so that a limit put around the task tells just whether it ended in time,
// not how.
template <class T>
rt::Task<void> ignore(rt::Task<T> task) {
  (void)co_await std::move(task);
}

// Gives a call that returns nothing the same shape as the others. It yields "no failure" whatever
// happened, so a test has to judge such a call by something else, such as the time it took.
rt::Task<Outcome> finished(rt::Task<void> task) {
  co_await std::move(task);
  co_return std::nullopt;
}

// The smallest recording the upload calls are given: a 44-byte head and four bytes of sound, 48
// bytes in all.
std::vector<std::uint8_t> tiny_wav() {
  // The length is given because the text holds zero bytes: built from the pointer alone, the
  // string would end at the first of them, five bytes in.
  std::string head("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0",
                   44);
  std::vector<std::uint8_t> wav(head.begin(), head.end());
  // The head's data chunk announces 4 bytes, which are these. A change to their number has to be
  // made in the head's size fields too.
  for (std::uint8_t b : {0x01, 0x00, 0xff, 0x7f}) wav.push_back(b);
  return wav;
}

// "127.0.0.1:PORT" of "http://127.0.0.1:PORT".
std::string authority(const std::string& base) { return base.substr(base.find("://") + 3); }

// Form parts are compared as strings. Copying by range keeps the zero bytes of a recording, where
// a C string would stop at them.
std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The address and the password below are also written out literally in the expected JSON bodies of
// `endpoints()`, so a change here has to be repeated there. The fake service must know this
// account too, since `sign_in` uses it.
constexpr const char* kEmail = "clinician@velmorin.test";
constexpr const char* kPassword = "correct horse battery staple";
// The last word is the HOSTNAME that `SetUp` puts into the environment; the two must agree, or the
// bodies that carry a device name no longer match.
constexpr const char* kDevice = "Velmorin Desktop (linux test-host)";

// Which field of `Limits` governs a call. `limits_with` turns it into real limits with that one
// field set apart from the other two.
enum class Limit { Request, Format, Upload };

// One row for each call variant: how to make it, what must arrive at the service and how it
// reports a 404. Three tests walk the same rows, so a new endpoint added here gets its request,
// its limit and its 404 checked at once.
struct Endpoint {
  std::string name;
  std::string method;
  std::string path;
  // True: the session's access token must be in the Authorization header. False: that header must
  // be absent altogether.
  bool bearer;
  Limit limit;
  std::string canned;  // a reply body the call accepts
  std::function<rt::Task<Outcome>(const Client&, const Session&)> call;
  // A function rather than a text, since the bodies of refresh and logout carry the session's own
  // refresh token, known only after signing in. When this is null and `parts` is empty, the
  // request must have no body.
  std::function<std::string(const Session&)> json;  // the exact body, for JSON calls
  std::vector<test::FormPart> parts;                  // the parts, for multipart calls
  // A text that begins with a space is put after the service's base address; one that does not is
  // the whole message. None means that a 404 is treated like any other failure.
  std::optional<std::string> not_found;             // its own 404 text, after the base
};

// Enough for the three calls that turn a reply into a session: login, verify_code and refresh.
const std::string kTokens = R"({"access_token":"a1","refresh_token":"r1","expires_in":60})";

// The expected JSON is compared byte for byte, so the order of the keys counts: they stand in
// alphabetical order. The order of the form parts counts as well. The rows capture no client or
// session; the test hands both in when it makes the call.
std::vector<Endpoint> endpoints() {
  auto wav = as_text(tiny_wav());
  return {
      {"login", "POST", "/api/v1/auth/login", false, Limit::Request, kTokens,
       [](const Client& c, const Session&) { return outcome(c.login(kEmail, kPassword)); },
       [](const Session&) {
         // Wrapping the first piece in a string is what lets `+` join the rest: two plain
         // character pointers cannot be added.
         return std::string(R"({"device_name":")") + kDevice +
                R"(","email":"clinician@velmorin.test","password":"correct horse battery staple"})";
       },
       {}, std::nullopt},
      {"request_code", "POST", "/api/v1/auth/passwordless", false, Limit::Request, "",
       [](const Client& c, const Session&) { return outcome(c.request_code(kEmail)); },
       [](const Session&) { return std::string(R"({"email":"clinician@velmorin.test","platform":"desktop"})"); },
       {}, std::nullopt},
      {"verify_code", "POST", "/api/v1/auth/passwordless_verify", false, Limit::Request, kTokens,
       [](const Client& c, const Session&) { return outcome(c.verify_code(kEmail, "012345")); },
       [](const Session&) {
         return std::string(R"({"device_name":")") + kDevice +
                R"(","email":"clinician@velmorin.test","otp":"012345"})";
       },
       {}, std::nullopt},
      {"refresh", "POST", "/api/v1/auth/refresh", false, Limit::Request, kTokens,
       [](const Client& c, const Session& s) { return outcome(c.refresh(s)); },
       [](const Session& s) { return R"({"refresh_token":")" + s.refresh_token + R"("})"; },
       {}, std::nullopt},
      {"web_session_url", "POST", "/api/v1/auth/web_session", true, Limit::Request,
       R"({"url":"https://app.invalid/in"})",
       [](const Client& c, const Session& s) { return outcome(c.web_session_url(s.access_token, std::nullopt)); },
       [](const Session&) { return std::string("{}"); }, {},
       "this server cannot sign the Velmorin window in yet"},
      {"web_session_url (return address)", "POST", "/api/v1/auth/web_session", true, Limit::Request,
       R"({"url":"https://app.invalid/in"})",
       [](const Client& c, const Session& s) { return outcome(c.web_session_url(s.access_token, "/notes/7")); },
       [](const Session&) { return std::string(R"({"return_to":"/notes/7"})"); }, {},
       "this server cannot sign the Velmorin window in yet"},
      {"bootstrap", "GET", "/api/v1/dictation/bootstrap", true, Limit::Request,
       R"({"default_language":"en-GB"})",
       [](const Client& c, const Session& s) { return outcome(c.bootstrap(s.access_token)); },
       nullptr, {}, " is missing GET /api/v1/dictation/bootstrap — the server needs updating"},
      {"stt_token", "POST", "/api/v1/dictation/stt_token", true, Limit::Request,
       R"({"access_token":"stt"})",
       [](const Client& c, const Session& s) { return outcome(c.stt_token(s.access_token)); },
       nullptr, {}, " is missing POST /api/v1/dictation/stt_token — the server needs updating"},
      {"update_desktop_preferences", "PATCH", "/api/v1/dictation/preferences", true, Limit::Request, "",
       [](const Client& c, const Session& s) {
         // One preference is set and the expected body holds just that one: those left unset must
         // stay out of the request, so that they are not overwritten at the service.
         DesktopPreferences p;
         p.sounds = false;
         return outcome(c.update_desktop_preferences(s.access_token, p));
       },
       [](const Session&) { return std::string(R"({"preferences":{"sounds":false}})"); }, {},
       " does not keep desktop preferences yet"},
      {"format", "POST", "/api/v1/dictation/format", true, Limit::Format, R"({"text":"laid out"})",
       [](const Client& c, const Session& s) { return outcome(c.format(s.access_token, "en-US", 12, "BP stable.")); },
       [](const Session&) {
         // In JSON the template id is a bare number; in the multipart rows the same id travels as
         // text.
         return std::string(R"({"language":"en-US","note_template_id":12,"text":"BP stable."})");
       },
       {}, std::nullopt},
      {"transcribe", "POST", "/api/v1/dictation/transcribe", true, Limit::Upload,
       R"({"transcript":"t","text":"x"})",
       [](const Client& c, const Session& s) {
         // Without a template the call must send cleanup "false" and no note_template_id part at
         // all, rather than an empty one.
         return outcome(c.transcribe(s.access_token, tiny_wav(), "en-US", std::nullopt));
       },
       nullptr,
       {{"audio", "dictation.wav", "audio/wav", wav},
        {"language", std::nullopt, std::nullopt, "en-US"},
        {"cleanup", std::nullopt, std::nullopt, "false"}},
       " is missing POST /api/v1/dictation/transcribe — the server needs updating"},
      {"transcribe (template)", "POST", "/api/v1/dictation/transcribe", true, Limit::Upload,
       R"({"transcript":"t","text":"x"})",
       [](const Client& c, const Session& s) {
         // With a template, cleanup turns to "true" and the id follows as a fourth part. The
         // negative id shows that the sign survives the change into text.
         return outcome(c.transcribe(s.access_token, tiny_wav(), "de-DE", -4));
       },
       nullptr,
       {{"audio", "dictation.wav", "audio/wav", wav},
        {"language", std::nullopt, std::nullopt, "de-DE"},
        {"cleanup", std::nullopt, std::nullopt, "true"},
        {"note_template_id", std::nullopt, std::nullopt, "-4"}},
       " is missing POST /api/v1/dictation/transcribe — the server needs updating"},
      {"record_dictation", "POST", "/api/v1/dictation/record", true, Limit::Upload, "",
       [](const Client& c, const Session& s) {
         // The record is a local that is gone when the lambda returns, while the task is still to
         // be finished by `run`. The call must therefore have taken over what it needs by then.
         DictationRecord r{tiny_wav(), "raw words", "Final words.", "en-US", 1500, "hold", std::nullopt};
         return outcome(c.record_dictation(s.access_token, r));
       },
       nullptr,
       {{"audio", "dictation.wav", "audio/wav", wav},
        {"transcript", std::nullopt, std::nullopt, "raw words"},
        {"text", std::nullopt, std::nullopt, "Final words."},
        {"language", std::nullopt, std::nullopt, "en-US"},
        {"duration_ms", std::nullopt, std::nullopt, "1500"},
        {"gesture", std::nullopt, std::nullopt, "hold"},
        {"device_name", std::nullopt, std::nullopt, kDevice}},
       " cannot keep dictations yet — the server needs updating"},
      {"record_dictation (template)", "POST", "/api/v1/dictation/record", true, Limit::Upload, "",
       [](const Client& c, const Session& s) {
         // A duration of 0 must arrive as "0" and not be left out as if it were unset. The
         // template adds an eighth part at the end.
         DictationRecord r{tiny_wav(), "raw", "Laid out.", "en-US", 0, "latched", 12};
         return outcome(c.record_dictation(s.access_token, r));
       },
       nullptr,
       {{"audio", "dictation.wav", "audio/wav", wav},
        {"transcript", std::nullopt, std::nullopt, "raw"},
        {"text", std::nullopt, std::nullopt, "Laid out."},
        {"language", std::nullopt, std::nullopt, "en-US"},
        {"duration_ms", std::nullopt, std::nullopt, "0"},
        {"gesture", std::nullopt, std::nullopt, "latched"},
        {"device_name", std::nullopt, std::nullopt, kDevice},
        {"note_template_id", std::nullopt, std::nullopt, "12"}},
       " cannot keep dictations yet — the server needs updating"},
      // Last: it revokes the fixture's session.
      {"logout", "DELETE", "/api/v1/auth/logout", false, Limit::Request, "",
       [](const Client& c, const Session& s) { return finished(c.logout(s.refresh_token)); },
       [](const Session& s) { return R"({"refresh_token":")" + s.refresh_token + R"("})"; },
       {}, std::nullopt},
  };
}

// Gives each test a fake service and a client of its own, so scripted replies, recorded requests
// and revoked tokens do not carry over from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  // HOSTNAME is set, replacing any value already there, because the device name is read from the
  // environment and the expected bodies contain it.
  void SetUp() override {
    ::setenv("HOSTNAME", "test-host", 1);
    auto s = FakeService::start();
    // A fatal failure here makes the test framework skip the test body, so no test goes on to use
    // a missing service or an empty client.
    ASSERT_TRUE(s) << s.error().chain();
    service = s.take();
    client.emplace(make_client(service->base_url()));
  }

  // For tests that need another address or other limits than the fixture's client has. The check
  // is an EXPECT because the framework's ASSERT macros return without a value and so cannot stand
  // in a function that returns one.
  static Client make_client(const std::string& base, Limits limits = {}) {
    auto c = Client::create(base, limits);
    EXPECT_TRUE(c);
    return c.take();
  }

  // A real login answered by the fake service, which leaves tokens the service knows. It is
  // recorded as a request too, so a test that counts requests has to clear them afterwards.
  Session sign_in() {
    auto s = run(client->login(kEmail, kPassword));
    EXPECT_TRUE(s) << s.error().chain();
    return s.take();
  }

  // Declared before the client, and so destroyed after it: the service is still there while the
  // client goes.
  std::unique_ptr<FakeService> service;
  std::optional<Client> client;
};

// Makes each call of the table once and compares what the service recorded with the row. The
// call's own result is ignored, since other tests look at the replies.
TEST_F(ServiceTest, EachEndpointSendsItsRequest) {
  Session session = sign_in();
  // A closed list, in lower case: a header that the client or its HTTP library starts to add fails
  // the test until it is entered here.
  const std::set<std::string> allowed = {"host", "user-agent", "accept", "authorization",
                                         "content-type", "content-length"};
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.name);
    // Drops the sign-in's request and those of the row before, so that the count below covers this
    // call alone.
    service->clear_requests();
    (void)run(e.call(*client, session));
    auto reqs = service->requests();
    // Exactly one request: a call that repeated itself or asked for something else first would
    // fail here. It also guards the access to the first element below.
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.target, e.path);
    EXPECT_EQ(r.header("User-Agent"), "Velmorin-Desktop/0.1.17");
    if (e.bearer)
      EXPECT_EQ(r.header("Authorization"), "Bearer " + session.access_token);
    else
      EXPECT_FALSE(r.has_header("Authorization"));
    for (const auto& [name, value] : r.headers) {
      std::string low = name;
      // Header names do not depend on case, so they are lowered before the lookup. The cast is
      // needed because `tolower` is undefined for negative values, which a plain char can have.
      for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.count(low)) << "unexpected header " << name;
    }
    // The row decides which of three bodies is expected: login has `json`, transcribe has a null
    // `json` but three parts, and bootstrap has neither and must send nothing.
    if (e.json) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, e.json(session));
    } else if (!e.parts.empty()) {
      // Only the beginning is compared, which leaves the choice of the boundary to the client. A
      // missing header becomes an empty text and fails the match instead of being dereferenced.
      EXPECT_THAT(r.header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
      auto parts = r.parts();
      // Must hold before the loop, which uses one index for both lists. Comparing by position also
      // pins the order of the parts.
      ASSERT_EQ(parts.size(), e.parts.size());
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].name, e.parts[i].name);
        EXPECT_EQ(parts[i].filename, e.parts[i].filename) << parts[i].name;
        EXPECT_EQ(parts[i].content_type, e.parts[i].content_type) << parts[i].name;
        EXPECT_EQ(parts[i].data, e.parts[i].data) << parts[i].name;
      }
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_header("Content-Type"));
      // A POST without a body still says so; a GET carries no length at all.
      if (e.method == "POST")
        EXPECT_EQ(r.header("Content-Length"), "0");
      else
        EXPECT_FALSE(r.has_header("Content-Length"));
    }
  }
}

// Gives the chosen limit one value and the other two another. With Format, 80 ms and 10 s, the
// format limit is 80 ms while request and upload are 10 s.
Limits limits_with(Limit which, std::chrono::milliseconds mine, std::chrono::milliseconds others) {
  Limits l{others, others, others};
  switch (which) {
    case Limit::Request: l.request = mine; break;
    case Limit::Format: l.format = mine; break;
    case Limit::Upload: l.upload = mine; break;
  }
  return l;
}

TEST_F(ServiceTest, EachEndpointKeepsToItsOwnLimit) {
  // A reply that comes after 1 s fails a call whose own limit is 80 ms; one that comes after
  // 300 ms succeeds when only the other limits are short.
  Session session{"token", "refresh", 0, kEmail, std::nullopt};
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.name);
    // The late reply carries a body the call would accept, so a failure can come from the waiting
    // alone.
    Reply late = Reply::json(200, e.canned);
    late.delay = 1000ms;
    service->script(e.method, e.path, late, 1);
    // The other limits are 10 s: a call that kept to the wrong one would still be waiting when the
    // reply comes after 1 s, and would succeed.
    Client tight = make_client(service->base_url(), limits_with(e.limit, 80ms, 10s));
    auto start = std::chrono::steady_clock::now();
    auto failed = run(e.call(tight, session));
    auto took = std::chrono::steady_clock::now() - start;
    // Logout reports no failure, so the time is the only evidence. 900 ms lies below the reply's
    // delay of 1000 ms, so ending sooner means that the answer was not waited for.
    if (e.name == "logout") {
      EXPECT_LT(took, 900ms);  // it gave up rather than waited for the answer
    } else {
      ASSERT_TRUE(failed);
      // The message names host and port without the scheme, and gives the limit in seconds: 80 ms
      // reads as 0.08 s.
      EXPECT_EQ(*failed, authority(service->base_url()) +
                             " did not answer within 0.08 s: the network may be slow or the "
                             "server busy; try again later");
    }

    // The reverse case: 300 ms lies between the 80 ms of the other limits and the 10 s of the
    // call's own, so a call held to the wrong limit would fail.
    Reply slow = Reply::json(200, e.canned);
    slow.delay = 300ms;
    service->script(e.method, e.path, slow, 1);
    Client roomy = make_client(service->base_url(), limits_with(e.limit, 10s, 80ms));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(e.call(roomy, session)), std::nullopt);
    // Shows that the reply was really waited for. For logout this is the check that counts, since
    // its outcome would be empty even if it had given up after 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
}

// Needs no service: a client can be created for a name that does not resolve, and the limits can
// be read without a call.
TEST(ClientLimits, DefaultsAreThoseOfTheService) {
  auto c = Client::create("https://velmorin.invalid");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->limits().request, 30s);
  EXPECT_EQ(c->limits().format, 45s);
  EXPECT_EQ(c->limits().upload, 300s);
}

// Nine of the rows have a text of their own, but they come down to six endpoints, because three of
// those stand in the table twice, with and without an optional argument.
TEST_F(ServiceTest, NotFoundHasItsOwnTextOnSixEndpoints) {
  // Made-up tokens will do, as each reply is scripted. The expiry of 0 lies long past, and the
  // calls go out all the same: they leave the expiry to their caller.
  Session session{"token", "refresh", 0, kEmail, std::nullopt};
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.name);
    service->script(e.method, e.path, Reply::json(404, R"({"error":"no such route"})"), 1);
    auto failed = run(e.call(*client, session));
    if (e.name == "logout") {
      EXPECT_EQ(failed, std::nullopt);  // looks at no status
    } else if (!e.not_found) {
      EXPECT_EQ(failed, "no such route");  // an ordinary failure
    } else {
      // For example, " does not keep desktop preferences yet" follows the base address, while the
      // text about signing the window in stands alone.
      std::string expected = e.not_found->starts_with(" ") ? service->base_url() + *e.not_found
                                                            : *e.not_found;
      EXPECT_EQ(failed, expected);
    }
  }
}

// All the slashes must go, not just one: any left over would double the slash before "api" in the
// request's path. The base address is also shown in messages, which is checked here through a 404.
TEST_F(ServiceTest, TrailingSlashesLeaveTheBaseAddress) {
  Client c = make_client(service->base_url() + "///");
  EXPECT_EQ(c.base(), service->base_url());
  service->script("GET", "/api/v1/dictation/bootstrap", Reply::json(404, ""), 1);
  auto r = run(c.bootstrap("token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            service->base_url() + " is missing GET /api/v1/dictation/bootstrap — the server needs updating");
  ASSERT_TRUE(service->last());
  EXPECT_EQ(service->last()->target, "/api/v1/dictation/bootstrap");
}

// The reply's "error" is preferred, then its "message", and without either the status line is
// shown. A body in another charset is converted, so byte E9 in ISO-8859-1 becomes C3 A9. A byte
// that is not valid UTF-8 becomes the replacement character instead of spoiling the whole message.
TEST_F(ServiceTest, FailedRepliesFollowTheErrorConvention) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {400, R"({"error":"Email is not valid","message":"x"})", "application/json", "Email is not valid"},
      {422, R"({"message":"Try again later"})", "application/json", "Try again later"},
      {400, "<html><h1>Bad</h1></html>", "text/html", "Request failed (400 Bad Request)"},
      {502, "", "", "Request failed (502 Bad Gateway)"},
      {401, "{\"error\":\"Caf\xE9 closed\"}", "application/json; charset=iso-8859-1", "Caf\xC3\xA9 closed"},
      {500, "{\"error\":\"bad \xFF byte\"}", "application/json", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Built field by field because the content type differs between the cases, and it decides how
    // the bytes are read.
    Reply reply{c.status, c.body, c.content_type};
    // A call that reads its reply and one that looks only at the status.
    service->script("GET", "/api/v1/dictation/bootstrap", reply, 1);
    auto boot = run(client->bootstrap("token"));
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error().message(), c.expected);
    EXPECT_EQ(boot.error().phrases().size(), 1u);  // no context phrase
    service->script("POST", "/api/v1/auth/passwordless", reply, 1);
    auto code = run(client->request_code(kEmail));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), c.expected);
  }
}

TEST_F(ServiceTest, FailureWhoseBodyBreaksOffCountsAsAnEmptyBody) {
  // The text inside must not reach the user: part of it may have arrived, but a body that breaks
  // off is not used, and the status line takes its place.
  Reply broken = Reply::json(500, R"({"error":"the database is down for maintenance"})");
  broken.truncated = true;
  service->script("GET", "/api/v1/dictation/bootstrap", broken, 1);
  auto boot = run(client->bootstrap("token"));
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().message(), "Request failed (500 Internal Server Error)");

  // A success whose body breaks off is a transport failure.
  broken.status = 200;
  service->script("GET", "/api/v1/dictation/bootstrap", broken, 1);
  boot = run(client->bootstrap("token"));
  ASSERT_FALSE(boot);
  // Just the address is required in the message; the wording around it is left open.
  EXPECT_THAT(boot.error().message(), HasSubstr(service->base_url() + "/api/v1/dictation/bootstrap"));
}

TEST_F(ServiceTest, RepliesPastTheSizeBoundAreNotHeld) {
  // A record as large as allowed is read; one byte more fails the call with a clear error.
  const std::string pad(http::kReplyLimit / 2, ' ');
  std::string fits = R"({"default_language":"en-GB"})";
  // JSON allows blanks after the value, so padding makes the record exactly as long as the limit
  // and leaves it valid. Size is then the one thing that differs from the next case.
  fits.resize(http::kReplyLimit, ' ');
  service->script("GET", "/api/v1/dictation/bootstrap", Reply::json(200, fits), 1);
  auto boot = run(client->bootstrap("token"));
  EXPECT_TRUE(boot) << boot.error().chain();

  service->script("GET", "/api/v1/dictation/bootstrap", Reply::json(200, fits + " "), 1);
  boot = run(client->bootstrap("token"));
  ASSERT_FALSE(boot);
  // The 4 MiB is written out here, so this text has to follow any change to `http::kReplyLimit`.
  EXPECT_EQ(boot.error().message(), "the reply from " + service->base_url() +
                                        "/api/v1/dictation/bootstrap is larger than the 4 MiB allowed");

  // A failure keeps its status; its oversized body goes unread.
  std::string huge = R"({"error":"the database is down"})" + pad + pad;
  // The error's JSON is 32 bytes long and the padding adds up to the whole limit, which puts the
  // body 32 bytes past it. Had it been read, the message would be about the database.
  service->script("GET", "/api/v1/dictation/bootstrap", Reply::json(500, huge), 1);
  boot = run(client->bootstrap("token"));
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().message(), "Request failed (500 Internal Server Error)");
  service->script("POST", "/api/v1/auth/passwordless", Reply::json(422, huge), 1);
  auto code = run(client->request_code(kEmail));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "Request failed (422 Unprocessable Entity)");
}

// A successful reply is read strictly: a missing field, a wrong type, a key given twice or a bad
// UTF-8 byte fails the call. This differs from failed replies, where a bad byte is merely
// replaced. Where a field is at fault, the error must name it.
TEST_F(ServiceTest, RepliesThatDoNotMatchTheirRecord) {
  struct Case {
    std::string method, path;
    Reply reply;
    std::function<rt::Task<Outcome>(const Client&)> call;
    std::optional<std::string> expected;  // a substring of the error; none: success
  };
  // Shared by several rows. The made-up token does not matter, since the replies are scripted.
  auto boot = [](const Client& c) { return outcome(c.bootstrap("t")); };
  auto login = [](const Client& c) { return outcome(c.login(kEmail, kPassword)); };
  const Case cases[] = {
      {"GET", "/api/v1/dictation/bootstrap", Reply::json(200, "<html>maintenance</html>"), boot, "bootstrap"},
      {"GET", "/api/v1/dictation/bootstrap", Reply::json(200, "{}"), boot, "default_language"},
      {"GET", "/api/v1/dictation/bootstrap", Reply::json(200, "{\"default_language\":\"en\xFF\"}"), boot, "UTF-8"},
      {"GET", "/api/v1/dictation/bootstrap", Reply::json(200, R"({"default_language":"en","default_language":"de"})"), boot, "twice"},
      {"POST", "/api/v1/auth/login", Reply::json(200, R"({"refresh_token":"r"})"), login, "access_token"},
      {"POST", "/api/v1/auth/login", Reply::json(200, R"({"access_token":"a","expires_in":-1,"refresh_token":"r"})"), login, "expires_in"},
      {"POST", "/api/v1/auth/login", Reply::json(200, R"({"access_token":"a","expires_in":60})"), login,
       "the server did not return a refresh token"},
      {"POST", "/api/v1/dictation/stt_token", Reply::json(200, R"({"token":"x"})"),
       [](const Client& c) { return outcome(c.stt_token("t")); }, "access_token"},
      {"POST", "/api/v1/auth/web_session", Reply::json(200, R"({"url":5})"),
       [](const Client& c) { return outcome(c.web_session_url("t", std::nullopt)); }, "url"},
      // Calls that look only at the status accept any successful body.
      {"PATCH", "/api/v1/dictation/preferences", Reply::json(200, "not json"),
       [](const Client& c) { return outcome(c.update_desktop_preferences("t", {})); }, std::nullopt},
      {"POST", "/api/v1/dictation/record", Reply::json(201, "<html>"),
       [](const Client& c) { return outcome(c.record_dictation("t", {tiny_wav(), "a", "b", "en", 1, "hold", {}})); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.reply.body);
    service->script(c.method, c.path, c.reply, 1);
    auto failed = run(c.call(*client));
    if (c.expected) {
      // Stops here when the call succeeded, as the next line reads the message out of the
      // optional.
      ASSERT_TRUE(failed);
      EXPECT_THAT(*failed, HasSubstr(*c.expected));
    } else {
      EXPECT_EQ(failed, std::nullopt);
    }
  }
}

// The charset of the reply's header applies to successes too: byte E9 becomes C3 A9. Read as
// UTF-8, the same byte would be invalid and the reply refused.
TEST_F(ServiceTest, RecordsReadInTheCharsetOfTheirReply) {
  service->script("POST", "/api/v1/dictation/format",
                  Reply{200, "{\"text\":\"Caf\xE9 au lait\"}", "application/json; charset=ISO-8859-1"}, 1);
  auto r = run(client->format("t", "fr-FR", 11, "x"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "Caf\xC3\xA9 au lait");
}

// Without a lifetime, or with null, a session lasts 3600 s: 1,700,000,000 becomes 1,700,003,600,
// while "expires_in" 60 gives 1,700,000,060. The address typed at sign-in stands in when the reply
// names none, and a field the record does not know, such as "id", is ignored.
TEST_F(ServiceTest, TokenRepliesBecomeSessions) {
  // A clock held still makes the expiry an exact number; with the system's clock it could move by
  // a second during the call.
  ManualClock clock;
  clock.set_unix_seconds(1'700'000'000);
  client->set_clock(clock);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string reply;
    Session expected;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", {"a", "r", 1'700'003'600, kEmail, std::nullopt}},
      {R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"email":"ada@clinic.test","full_name":"Ada"}})",
       {"a", "r", 1'700'000'060, "ada@clinic.test", "Ada"}},
      {R"({"access_token":"a","refresh_token":"r","expires_in":null,"user":{"full_name":"Ada","id":3}})",
       {"a", "r", 1'700'003'600, kEmail, "Ada"}},
      // A lifetime from the server never wraps round into the past.
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})", {"a", "r", kMax, kEmail, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service->script("POST", "/api/v1/auth/login", Reply::json(200, c.reply), 1);
    auto s = run(client->login(kEmail, kPassword));
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(*s, c.expected);
  }
  // Both sides of the edge: adding 5 lands exactly on the largest value, while adding 6 would wrap
  // round to 0 and is held at the largest value instead.
  EXPECT_EQ(expiry_after(kMax - 5, 5), kMax);
  EXPECT_EQ(expiry_after(kMax - 5, 6), kMax);
  EXPECT_EQ(expiry_after(10, 5), 15u);
}

// A reply without a refresh token leaves the old one in use. The address and the name stay those
// of the current session even when the reply names somebody else, so a refresh cannot change whose
// session it is. The expiry is counted anew: 2,000 + 3,600 = 5,600, and 2,000 + 10 = 2,010.
TEST_F(ServiceTest, RefreshKeepsWhatTheReplyDoesNotBring) {
  ManualClock clock;
  clock.set_unix_seconds(2'000);
  client->set_clock(clock);
  Session current{"old-a", "old-r", 1'000, "ada@clinic.test", "Ada Park"};
  struct Case {
    std::string reply;
    Session expected;
  };
  const Case cases[] = {
      {R"({"access_token":"new-a"})", {"new-a", "old-r", 5'600, "ada@clinic.test", "Ada Park"}},
      {R"({"access_token":"new-a","refresh_token":"new-r","expires_in":10,"user":{"email":"other@x.test","full_name":"Other"}})",
       {"new-a", "new-r", 2'010, "ada@clinic.test", "Ada Park"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service->script("POST", "/api/v1/auth/refresh", Reply::json(200, c.reply), 1);
    auto s = run(client->refresh(current));
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(*s, c.expected);
  }
}

// No reply is scripted here: the fake service keeps its own state, and each step uses what the one
// before brought. Counts and texts such as the four templates come from its built-in data and have
// to follow it.
TEST_F(ServiceTest, SignInWithAPasswordOrAnEmailedCode) {
  auto wrong = run(client->login(kEmail, "not the password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Invalid email or password");

  ASSERT_TRUE(run(client->request_code(kEmail)));
  // The code is taken from the fake service's record of what it mailed, since the reply to the
  // request does not bring it to the caller.
  auto code = service->mailed_code(kEmail);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  auto s = run(client->verify_code(kEmail, *code));
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(s->email, kEmail);
  EXPECT_EQ(s->full_name, "Dr. Ada Park");
  auto again = run(client->verify_code(kEmail, *code));  // a code is good once
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "That code is not valid or has expired");

  // The whole account through the plausible service.
  auto boot = run(client->bootstrap(s->access_token));
  ASSERT_TRUE(boot) << boot.error().chain();
  EXPECT_EQ(boot->default_language, "en-US");
  EXPECT_EQ(boot->note_templates.size(), 4u);
  EXPECT_EQ(boot->note_template_folders[1].parent_id, 1);
  EXPECT_EQ(boot->stt.websocket_url, "ws://127.0.0.1:" + std::to_string(service->port()));
  auto next = run(client->refresh(*s));
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_NE(next->access_token, s->access_token);
  auto laid = run(client->format(next->access_token, "en-US", 11, "Chest clear."));
  ASSERT_TRUE(laid) << laid.error().chain();
  EXPECT_EQ(*laid, "SOAP note\n\nChest clear.");
  auto heard = run(client->transcribe(next->access_token, tiny_wav(), "en-US", 12));
  ASSERT_TRUE(heard) << heard.error().chain();
  EXPECT_THAT(heard->text, StartsWith("Progress note\n\n"));
  // Logout is given the refresh token, yet the access token obtained with it must stop working
  // too, which the bootstrap below checks.
  run(client->logout(next->refresh_token));
  EXPECT_EQ(service->revoked_refresh_tokens(), std::vector<std::string>{next->refresh_token});
  auto after = run(client->bootstrap(next->access_token));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Your session has expired, please sign in again");
}

TEST_F(ServiceTest, CallsOutliveTheirClientAndCanBeGivenUpOn) {
  service->script("GET", "/api/v1/dictation/bootstrap", Reply::hung(), 1);
  // The client is destroyed when the lambda returns, before the task is run to its end, so the
  // task must own all it needs from it.
  rt::Task<Result<Bootstrap>> pending = [&] {
    // Limits of 5 s keep the client's own timeout well behind the caller's 50 ms, so it is the
    // caller that gives up.
    Client brief = make_client(service->base_url(), Limits{5s, 5s, 5s});
    return brief.bootstrap("token");
  }();
  // A caller's own limit ends the wait; the request then ends by itself.
  EXPECT_FALSE(run(rt::timeout(50ms, ignore(std::move(pending)))));
  // Shows that the request did reach the service, and that the wait did not end merely because
  // nothing had been sent.
  ASSERT_TRUE(service->wait_for_requests(1, 5s));
  service->release_hung();

  Session s = sign_in();
  // Here the client is a temporary that is gone at the end of this line, and the call must still
  // bring its answer.
  rt::Task<Result<Bootstrap>> later = make_client(service->base_url()).bootstrap(s.access_token);
  auto boot = run(std::move(later));
  EXPECT_TRUE(boot) << boot.error().chain();
}

TEST(Logout, UnreachableServiceIsNoError) {
  // Nothing listens on port 1 of the loopback address.
  auto c = Client::create("http://127.0.0.1:1");
  ASSERT_TRUE(c);
  run(c->logout("refresh"));  // completes, and there is nothing to report
  // The same client reports the refused connection for another call. So the service was out of
  // reach for the logout as well, and its silence was not a success.
  auto other = run(c->bootstrap("t"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Could not reach 127.0.0.1:1: the server refused the connection; check the server "
            "address, or try again later");
}

// The call tried is the login, which carries a password: the connection has to be refused before
// any of it is sent.
TEST(Https, UntrustedCertificateIsRefused) {
  test::ServiceOptions opts;
  opts.tls = true;
  auto s = FakeService::start(opts);
  ASSERT_TRUE(s) << s.error().chain();
  auto c = Client::create((*s)->base_url());
  ASSERT_TRUE(c);
  EXPECT_THAT(c->base(), StartsWith("https://127.0.0.1:"));
  auto r = run(c->login(kEmail, kPassword));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Could not connect securely to " + authority((*s)->base_url()) +
                ": its certificate is not trusted or the secure connection failed; check the "
                "server address and this computer's date and time");
  EXPECT_TRUE((*s)->requests().empty());  // nothing was sent
}

// HOSTNAME comes first, and being set is enough: an empty one gives an empty name. One that is not
// valid UTF-8 is passed over for COMPUTERNAME, and with neither the name is "desktop".
TEST(DeviceName, HostFromTheEnvironment) {
  struct Case {
    const char* hostname;  // nullptr: unset
    const char* computername;
    std::string expected;
  };
  const Case cases[] = {
      {"ward-3", "ignored", "Velmorin Desktop (linux ward-3)"},
      {"", "ignored", "Velmorin Desktop (linux )"},
      {nullptr, "CLINIC-PC", "Velmorin Desktop (linux CLINIC-PC)"},
      {"bad\xFF", "CLINIC-PC", "Velmorin Desktop (linux CLINIC-PC)"},
      {nullptr, nullptr, "Velmorin Desktop (linux desktop)"},
  };
  for (const auto& c : cases) {
    // Null stands for a variable that is not there, which needs `unsetenv`, as `setenv` must not
    // be given a null value. Both variables are set or removed for each case, so nothing is left
    // from the one before.
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    EXPECT_EQ(device_name(), c.expected);
  }
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
}

// The time is held between two readings of the system's clock instead of compared with one,
// because a second may pass between the calls.
TEST(Now, IsTheSystemsUnixTime) {
  auto before = Clock::system().unix_seconds();
  auto t = now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, Clock::system().unix_seconds());
}

}  // namespace
}  // namespace velmorin::api
