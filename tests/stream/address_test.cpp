/*
 * Checks the text that goes to the recogniser, without opening a socket. listen_url builds the
 * request URL from a base address, a token and a language, context_payload builds the first
 * message, and parse_address splits a URL into what the connection and its handshake need. Whole
 * strings are compared, so a change in key order or encoding shows up here.
 */
#include <gtest/gtest.h>

#include "stream/socket.hpp"
#include "stream/stream.hpp"

namespace velmorin::stream {
namespace {

// Environment and service are fixed, so the table below varies just the base, token and language.
api::Stt stt_at(std::string url) {
  api::Stt s;
  s.websocket_url = std::move(url);
  s.environment = "prod";
  s.service = "scribe";
  return s;
}

TEST(ListenUrl, PathQueryAndEncoding) {
  struct Case {
    const char* base;
    const char* token;
    const char* language;
    const char* url;
  };
  // Trailing slashes go before /v1/listen is added to the path, and a query already in the base
  // stays in front of the new keys. Values are form-encoded: a space becomes +, ~ is escaped, *-._
  // are kept, and a non-ASCII letter becomes its UTF-8 bytes.
  const Case cases[] = {
      {"wss://stt.test", "t", "en-US",
       "wss://stt.test/v1/listen?access_token=t&encounter_id=&language=en-US&env=prod&service=scribe"},
      {"wss://stt.test/base///", "t", "en-US",
       "wss://stt.test/base/v1/listen?access_token=t&encounter_id=&language=en-US&env=prod&service=scribe"},
      {"ws://127.0.0.1:9001/", "t", "",
       "ws://127.0.0.1:9001/v1/listen?access_token=t&encounter_id=&language=&env=prod&service=scribe"},
      {"wss://stt.test/x?region=eu&v=2", "t", "de",
       "wss://stt.test/x/v1/listen?region=eu&v=2&access_token=t&encounter_id=&language=de&env=prod&service=scribe"},
      {"wss://stt.test/x/?a=1", "t", "de",
       "wss://stt.test/x/v1/listen?a=1&access_token=t&encounter_id=&language=de&env=prod&service=scribe"},
      {"wss://stt.test?", "t", "de",
       "wss://stt.test/v1/listen?access_token=t&encounter_id=&language=de&env=prod&service=scribe"},
      {"wss://stt.test", "a b+c&d=e/f?\u00e9*-._~", "fr CA",
       "wss://stt.test/v1/listen?access_token=a+b%2Bc%26d%3De%2Ff%3F%C3%A9*-._%7E&encounter_id="
       "&language=fr+CA&env=prod&service=scribe"},
  };
  for (const auto& c : cases) {
    auto url = listen_url(stt_at(c.base), c.token, c.language);
    ASSERT_TRUE(url) << c.base << ": " << url.error().chain();
    EXPECT_EQ(*url, c.url) << c.base;
  }
}

TEST(ListenUrl, UnusableBaseNamesTheBaseNotTheToken) {
  for (const char* base : {"not a url", "stt.test/path", "wss://[::1/", "//", ""}) {
    auto url = listen_url(stt_at(base), "secret-token", "en");
    ASSERT_FALSE(url) << base;
    // The message shows the base without its trailing slashes; "//" leaves nothing, so the message
    // then begins with a space.
    std::string trimmed(base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    EXPECT_EQ(url.error().message(), trimmed + " is not a usable recogniser URL");
    // The whole chain is searched, since a deeper cause could quote the full URL with its token.
    EXPECT_EQ(url.error().chain().find("secret-token"), std::string::npos);
  }
}

TEST(ContextPayload, ByteForByte) {
  // An empty department or topic becomes Medical. The format value carries its own quotes and a
  // closing brace: 28 + 2 + 1 = 31 characters.
  EXPECT_EQ(json::compact(context_payload(api::Stt{})),
            R"({"department":"Medical","format":"\"structured medical dictation\"}",)"
            R"("stt_context":"","terms":[],"topic":"Medical"})");
  api::Stt s;
  s.department = "Cardiology";
  s.topic = "Echo \"report\"";
  s.stt_context = "follow-up";
  s.terms = {"mitral", "stenosis"};
  s.websocket_url = "wss://ignored";
  EXPECT_EQ(json::compact(context_payload(s)),
            R"({"department":"Cardiology","format":"\"structured medical dictation\"}",)"
            R"("stt_context":"follow-up","terms":["mitral","stenosis"],"topic":"Echo \"report\""})");
  // The fixed text is the 31 characters the recogniser receives today.
  EXPECT_EQ(context_payload(s)["format"].get<std::string>().size(), 31u);
}

TEST(SocketAddress, SplitsWhatTheHandshakeNeeds) {
  auto a = parse_address("wss://stt.test/v1/listen?access_token=x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "stt.test");
  EXPECT_EQ(a->port, "443");
  // 443 is implied by wss, so the Host header leaves it out.
  EXPECT_EQ(a->host_header, "stt.test");
  EXPECT_EQ(a->target, "/v1/listen?access_token=x");

  auto b = parse_address("ws://[::1]:8080");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->tls);
  // The brackets go for the connection but stay in the Host header, where they part the address
  // from the port.
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, "8080");
  EXPECT_EQ(b->host_header, "[::1]:8080");
  EXPECT_EQ(b->target, "/");

  for (const char* bad : {"https://stt.test/v1/listen", "ws:/v1/listen", "ws:///v1", "nope"})
    EXPECT_FALSE(parse_address(bad)) << bad;
}

}  // namespace
}  // namespace velmorin::stream
