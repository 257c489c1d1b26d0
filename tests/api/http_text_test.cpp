// Reply texts: the error convention and the decoding of bodies by their charset.
#include <gtest/gtest.h>

#include <cerrno>

#include <curl/curl.h>

#include "api/charset.hpp"
#include "api/errors.hpp"
#include "api/http.hpp"

namespace velmorin::api {
namespace {

// The "error" key decides as soon as it is present: a string is returned as it stands, even an
// empty one, while an object, null or number falls through to the status line without trying
// "message". So {"error":42} gives "Request failed (400 Bad Request)". "message" counts only when
// "error" is absent, and it must be a string too. A body that is not a JSON object gives the
// status line as well.
TEST(FailureText, ErrorThenMessageThenStatus) {
  struct Case {
    long status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {400, R"({"error":"Invalid email or password","message":"ignored"})", "Invalid email or password"},
      {400, R"({"message":"Try again later"})", "Try again later"},
      {400, R"({"error":{"code":3},"message":"not used"})", "Request failed (400 Bad Request)"},
      {400, R"({"error":null,"message":"not used"})", "Request failed (400 Bad Request)"},
      {400, R"({"error":42})", "Request failed (400 Bad Request)"},
      {400, R"({"error":""})", ""},
      {400, R"({"message":7})", "Request failed (400 Bad Request)"},
      {400, "<html><body>Bad request</body></html>", "Request failed (400 Bad Request)"},
      {400, R"(["error"])", "Request failed (400 Bad Request)"},
      {400, R"("error")", "Request failed (400 Bad Request)"},
      // A repeated key never costs the server's text; the last one given stands.
      {422, R"({"error":"Unprocessable","detail":{"field":"a","field":"b"}})", "Unprocessable"},
      {400, R"({"message":"m","x":1,"x":2})", "m"},
      {400, R"({"error":"a","error":"b"})", "b"},
      {401, "", "Request failed (401 Unauthorized)"},
      {502, "", "Request failed (502 Bad Gateway)"},
      {599, "", "Request failed (599 <unknown status code>)"},
      {404, R"({"other":1})", "Request failed (404 Not Found)"},
  };
  // The body is printed to identify the failing row; for rows with an empty body, the status in
  // the expected text does that.
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.status, c.body), c.expected) << c.body;
}

// The parameter is found anywhere after the media type and whatever its case, and its value comes
// back unquoted and in lower case, so "ISO-8859-1" in quotes yields iso-8859-1. Without the
// parameter the result is empty, and decoding then takes the body as UTF-8.
TEST(Charset, NamedCharsetDecodesTheBody) {
  EXPECT_EQ(charset_of("application/json"), std::nullopt);
  EXPECT_EQ(charset_of("application/json; charset=UTF-8"), "utf-8");
  EXPECT_EQ(charset_of("text/plain;Charset=\"ISO-8859-1\"; format=flowed"), "iso-8859-1");
  EXPECT_EQ(charset_of("text/plain; format=flowed;charset=windows-1252"), "windows-1252");

  // "Café" in Latin-1, UTF-16LE and UTF-8.
  EXPECT_EQ(decode_lossy("Caf\xE9", "text/plain; charset=iso-8859-1"), "Caf\xC3\xA9");
  EXPECT_EQ(*decode_strict("Caf\xE9", "text/plain; charset=iso-8859-1"), "Caf\xC3\xA9");
  // The explicit length of 8 keeps the zero bytes; built from the bare literal, the string would
  // end after "C". Each pair of bytes is one UTF-16 unit, low byte first, so E9 00 is U+00E9,
  // which becomes C3 A9.
  EXPECT_EQ(*decode_strict(std::string("C\0a\0f\0\xE9\0", 8), "text/plain; charset=utf-16le"),
            "Caf\xC3\xA9");
  EXPECT_EQ(*decode_strict("Caf\xC3\xA9", "application/json"), "Caf\xC3\xA9");
  // An unknown charset reads as UTF-8.
  EXPECT_EQ(*decode_strict("Caf\xC3\xA9", "text/plain; charset=x-unheard-of"), "Caf\xC3\xA9");
}

TEST(Charset, BytesThatDoNotDecode) {
  // Error texts replace them; records refuse them rather than alter a value.
  EXPECT_EQ(decode_lossy("ok \xFF\xC3", "application/json"), "ok \xEF\xBF\xBD\xEF\xBF\xBD");
  // ED A0 80 would encode U+D800. A0 may not follow ED in UTF-8, so each of the three bytes gets
  // its own replacement character.
  EXPECT_EQ(decode_lossy("\xED\xA0\x80", ""), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_FALSE(decode_strict("ok \xFF", "application/json"));
  // C0 AF spells "/" (2F) in two bytes where one suffices.
  EXPECT_FALSE(decode_strict("\xC0\xAF", ""));  // overlong
  // 61 00 reads as "a"; the lone third byte is half a unit and becomes a single replacement
  // character.
  EXPECT_EQ(decode_lossy(std::string("a\0b", 3), "text/plain; charset=utf-16le"), "a\xEF\xBF\xBD");
  // 81 is a lead byte in Shift_JIS, and the second byte it needs is absent.
  EXPECT_FALSE(decode_strict("\x81", "text/plain; charset=shift_jis"));
  EXPECT_TRUE(is_utf8("\xF0\x9F\x98\x80"));
  // These bytes work out to U+110000, the first value past the limit.
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

// The curl code alone does not settle the kind: CURLE_COULDNT_CONNECT is Unreachable with
// ENETUNREACH but Refused with ECONNREFUSED. A failed TLS handshake stays Insecure even when the
// socket reports ECONNRESET.
TEST(TransportFault, EachKindIsToldInPlainWordsWithTheHost) {
  using http::Fault;
  struct Case {
    int code;
    int os_errno;
    Fault fault;
    std::string text;
  };
  // The path and query are there to be dropped: the plain-word texts name just the host, while the
  // text for Other quotes the whole address.
  const std::string url = "https://app.velmorin.com/api/v1/auth/passwordless?x=1";
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, Fault::Unreachable,
       "Could not reach app.velmorin.com: this computer seems to be offline, or the server "
       "address is wrong"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, Fault::Unreachable,
       "Could not reach app.velmorin.com: this computer seems to be offline, or the server "
       "address is wrong"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, Fault::Refused,
       "Could not reach app.velmorin.com: the server refused the connection; check the server "
       "address, or try again later"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, Fault::Insecure,
       "Could not connect securely to app.velmorin.com: its certificate is not trusted or the "
       "secure connection failed; check the server address and this computer's date and time"},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, Fault::Insecure,
       "Could not connect securely to app.velmorin.com: its certificate is not trusted or the "
       "secure connection failed; check the server address and this computer's date and time"},
      {CURLE_OPERATION_TIMEDOUT, 0, Fault::TimedOut,
       "app.velmorin.com did not answer within 30 s: the network may be slow or the server "
       "busy; try again later"},
      {CURLE_PARTIAL_FILE, 0, Fault::Other,
       "request to " + url + " failed: transfer closed with 7 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(http::classify(c.code, c.os_errno), c.fault);
    // Every row gets the same limit and detail, which also shows which kinds ignore them: the
    // limit appears for TimedOut, with 30'000 ms printed as "30 s", and the detail for Other.
    EXPECT_EQ(http::fault_text(c.fault, url, std::chrono::milliseconds(30'000),
                               "transfer closed with 7 bytes remaining to read"),
              c.text);
  }
  // The host keeps its port and loses any user part; a time-out's limit keeps its fraction.
  EXPECT_EQ(http::fault_text(Fault::TimedOut, "http://user:pw@127.0.0.1:8080", std::chrono::milliseconds(80), ""),
            "127.0.0.1:8080 did not answer within 0.08 s: the network may be slow or the server "
            "busy; try again later");
}

}  // namespace
}  // namespace velmorin::api
