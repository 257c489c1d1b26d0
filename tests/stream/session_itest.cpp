/*
 * Runs whole dictation sessions against a fake recogniser over a real socket and checks both ends:
 * the frames the server received, and the lines, final text and log that the client produced. A
 * typical test starts a scripted server, calls start with a credentials task, waits for the
 * context frame, sends audio and then Finish through h->control, and reads the final text. The
 * session runs alongside the test, so each step first waits for a condition at the server or in
 * Lines instead of assuming the last step has taken effect.
 */
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "stream/session_fixture.hpp"
#include "stream/socket.hpp"
#include "support/fake_recogniser.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::stream {
namespace {

using namespace std::chrono_literals;
using namespace stream::test;
using velmorin::test::answer_with;
using velmorin::test::FakeRecogniser;
using velmorin::test::make_self_signed;
using velmorin::test::RecogniserConnection;
using velmorin::test::RecogniserFrame;
using velmorin::test::RecogniserPeer;
using velmorin::test::result_json;
using Conns = std::vector<RecogniserConnection>;
using Clock = std::chrono::steady_clock;

// The start of the warning logged when a session fails; the tests append the expected cause.
constexpr std::string_view kUnavailable =
    "live dictation unavailable, the recording will be uploaded instead: ";

std::unique_ptr<FakeRecogniser> serve(FakeRecogniser::Options o) {
  auto r = FakeRecogniser::start(std::move(o));
  EXPECT_TRUE(r) << r.error().chain();
  return r.take();
}
std::unique_ptr<FakeRecogniser> serve(velmorin::test::RecogniserScript script = {}) {
  FakeRecogniser::Options o;
  o.script = std::move(script);
  return serve(std::move(o));
}
std::unique_ptr<FakeRecogniser> serve_tls(const velmorin::test::TestCertificate& cert,
                                          velmorin::test::RecogniserScript script = {},
                                          bool stall = false) {
  FakeRecogniser::Options o;
  o.tls = true;
  o.certificate = cert;
  o.script = std::move(script);
  o.stall_handshake = stall;
  return serve(std::move(o));
}

// The usual sign that the session is streaming: the context is the first frame, so one frame on
// the latest connection is enough.
bool has_context(const Conns& cs) {
  return !cs.empty() && !cs.back().frames.empty();
}
bool client_closed(const Conns& cs) { return !cs.empty() && cs.back().close(); }

// 5 s is a ceiling for a busy machine, not an expected wait; tests of a limit set their own.
Options quick() {
  Options o;
  o.connect_limit = 5s;
  o.drain_limit = 5s;
  return o;
}

TEST(Session, ContextFirstThenAudioInOrderThenCloseAtOnce) {
  log::Capture logs;
  auto server = serve(answer_with("hel", "hello world"));
  Lines lines;
  Options o = quick();
  o.drain_limit = 60s;  // nothing is pending at Finish: the drain must not wait at all
  // The extra slashes must be trimmed from the base, and the space and & in the token must be
  // encoded in the query.
  auto h = start("en-GB", given(credentials_for(server->url() + "//", "tok en&x")), lines.sink(), o);
  EXPECT_FALSE(h->is_live());
  ASSERT_TRUE(server->wait_until(has_context));

  // Blocks of very different sizes, the last one empty: each must arrive as a frame of its own,
  // neither split, merged nor dropped.
  std::vector<std::vector<std::int16_t>> blocks = {block(0, 24000), block(1), block(2),
                                                   block(3, 17), {}};
  std::string expected;
  for (const auto& b : blocks) {
    EXPECT_TRUE(h->control.send(Control::audio(b)));
    expected += le_bytes(b);
  }
  ASSERT_TRUE(lines.wait_for([](const std::vector<Line>& ls) {
    return !ls.empty() && ls.back() == Line{"hello world", ""};
  }));
  EXPECT_TRUE(h->is_live());
  auto finished_at = Clock::now();
  EXPECT_TRUE(h->control.send(Control::finish()));
  // The final result left nothing outstanding, so a wait here would run towards the 60 s drain
  // limit and fail the check below.
  EXPECT_EQ(final_text(*h), "hello world");
  // The text does not wait for the answer to our Close, whose handshake may take this long.
  EXPECT_LT(Clock::now() - finished_at, kCloseLimit);
  EXPECT_FALSE(h->is_live());
  EXPECT_FALSE(h->take_final_text());  // only one caller gets it

  ASSERT_TRUE(server->wait_until(client_closed));
  auto c = server->connections().back();
  EXPECT_EQ(c.path(), "/v1/listen");
  EXPECT_EQ(c.raw_query(),
            "access_token=tok+en%26x&encounter_id=&language=en-GB&env=test+env&service=dictation");
  // The opening handshake carries the protocol's headers and nothing of ours.
  std::vector<std::string> names;
  for (const auto& [k, v] : c.headers) names.push_back(k);
  // The order is compared as well as the names, so an added or moved header fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  EXPECT_EQ(c.headers[0].second, "127.0.0.1:" + std::to_string(server->port()));

  // One context, five blocks and one Close.
  ASSERT_GE(c.frames.size(), 7u);
  EXPECT_EQ(c.frames[0].kind, RecogniserFrame::Kind::Text);
  EXPECT_EQ(c.frames[0].data, json::compact(context_payload(credentials_for("x").stt)));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(c.frames[1 + i].kind, RecogniserFrame::Kind::Binary);
    EXPECT_EQ(c.frames[1 + i].data, le_bytes(blocks[i])) << "block " << i;
  }
  EXPECT_EQ(c.audio(), expected);
  ASSERT_TRUE(c.close());
  EXPECT_FALSE(c.close()->close_code);  // a Close frame without a code
  // The same address as the last frame, so nothing was sent after the Close.
  EXPECT_EQ(&c.frames.back(), c.close());

  auto shown = lines.all();
  // Exactly three, although five blocks were sent.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (Line{"", "hel"}));
  EXPECT_EQ(shown[1], (Line{"hello world", ""}));
  EXPECT_EQ(shown[2], Line{});  // clears the bar at the end
  EXPECT_FALSE(logs.contains("WARN"));
  EXPECT_FALSE(h->control.send(Control::audio(block(9))));  // the task has ended
}

// A recogniser that never answers our Close: the final text comes once the Close is sent, and
// the Close frame still goes out.
TEST(Session, TheFinalTextDoesNotWaitForTheAnswerToTheClose) {
  struct Case {
    const char* name;
    bool interim_pending;  // a final result is still awaited when the dictation ends
  };
  for (const auto& c : {Case{"nothing pending", false}, Case{"an interim pending", true}}) {
    SCOPED_TRACE(c.name);
    // Either an interim with no final after it, or a final alone.
    auto server = serve(c.interim_pending ? answer_with("hel", "") : answer_with("", "hello"));
    Lines lines;
    Options o = quick();
    o.drain_limit = 200ms;
    auto h = start("en-US", given(credentials_for(server->url())), lines.sink(), o);
    ASSERT_TRUE(server->wait_until(has_context));
    h->control.send(Control::audio(block(1)));
    ASSERT_TRUE(lines.wait_for([&](const std::vector<Line>& ls) { return !ls.empty(); }));
    // Comes after the shown line, so the recogniser has answered the audio before it goes deaf,
    // and before Finish, so the Close meets no answer.
    ASSERT_TRUE(server->with_peer([](RecogniserPeer& p) { p.deafen(); }));
    auto finished_at = Clock::now();
    h->control.send(Control::finish());
    // Interim words are never promoted: without a final result the text is empty.
    EXPECT_EQ(final_text(*h), c.interim_pending ? "" : "hello");
    // With an interim pending the 200 ms drain comes first; with nothing pending it is skipped, so
    // the bound is kCloseLimit alone.
    EXPECT_LT(Clock::now() - finished_at, (c.interim_pending ? o.drain_limit : 0ms) + kCloseLimit);
  }
}

TEST(Session, AFinalThatComesDuringTheDrainIsIncluded) {
  auto server = serve(answer_with("first", ""));
  Lines lines;
  auto h = start("en", given(credentials_for(server->url())), lines.sink(), quick());
  ASSERT_TRUE(server->wait_until(has_context));
  h->control.send(Control::audio(block(1)));
  // The interim must be in before Finish, or nothing would be pending and the session would close
  // without a drain.
  ASSERT_TRUE(lines.wait_interim("first"));
  h->control.send(Control::finish());
  ASSERT_TRUE(server->with_peer([](RecogniserPeer& p) {
    // 100 ms after Finish falls well inside the 5 s drain.
    p.later(100ms, [](RecogniserPeer& q) {
      // is_final is a string here, so the message is malformed and must not count as the awaited
      // final.
      q.send_text(R"({"transcription":"x","is_final":"no"})");  // pending stays set: keep waiting
      q.send_text(result_json("first words", true));
    });
  }));
  EXPECT_EQ(final_text(*h), "first words");
  ASSERT_TRUE(server->wait_until(client_closed));
  auto frames = server->connections().back().frames;
  EXPECT_EQ(frames.back().kind, RecogniserFrame::Kind::Close);
}

TEST(Session, TheDrainLimitIsKept) {
  log::Capture logs;
  auto server = serve(answer_with("never final", ""));
  Lines lines;
  Options o = quick();
  o.drain_limit = 300ms;
  auto h = start("en", given(credentials_for(server->url())), lines.sink(), o);
  ASSERT_TRUE(server->wait_until(has_context));
  h->control.send(Control::audio(block(1)));
  // Makes sure that a word is outstanding, so the drain has something to wait for.
  ASSERT_TRUE(lines.wait_interim("never final"));
  auto finished_at = Clock::now();
  h->control.send(Control::finish());
  h->control.send(Control::audio(block(2)));  // after Finish: never sent
  // The interim is dropped when the limit passes, not taken as the text.
  EXPECT_EQ(final_text(*h), "");
  EXPECT_GE(Clock::now() - finished_at, 300ms);
  // Running out the drain is logged as information, not as a failed session.
  EXPECT_TRUE(logs.contains("[velmorin_desktop_lib::stream][INFO] the recogniser still had words "
                            "outstanding after 0.3s"));
  EXPECT_FALSE(logs.contains("WARN"));
  ASSERT_TRUE(server->wait_until(client_closed));
  auto c = server->connections().back();
  // Compares all the audio received, so the block sent after Finish would show up.
  EXPECT_EQ(c.audio(), le_bytes(block(1)));
}

TEST(Session, KeepAlivesComeAtTheirPeriodWhileAudioFlows) {
  auto server = serve();
  Options o = quick();
  o.keep_alive_period = 150ms;
  // An empty sink is allowed: the session runs without showing lines.
  auto h = start("en", given(credentials_for(server->url())), {}, o);
  ASSERT_TRUE(server->wait_until(has_context));
  // 700 ms holds four periods of 150 ms, at 150, 300, 450 and 600; asking for three below leaves
  // room for a slow machine.
  auto until = Clock::now() + 700ms;
  for (int n = 1; Clock::now() < until; ++n) {
    h->control.send(Control::audio(block(n)));
    std::this_thread::sleep_for(10ms);
  }
  h->control.send(Control::finish());
  // Read after the send, so the upper bound below errs on the generous side.
  auto finish_sent = Clock::now();
  EXPECT_EQ(final_text(*h), "");
  ASSERT_TRUE(server->wait_until(client_closed));
  auto c = server->connections().back();
  std::vector<Clock::time_point> at;
  for (const auto& f : c.frames)
    if (f.is_keep_alive()) at.push_back(f.at);
  // A fixed schedule from the context, not reset by the audio sent every 10 ms: audio never
  // holds a keep-alive back. The opening request precedes the context, so measured from it
  // (on this machine's clock, which the server shares) no keep-alive can come before its time,
  // and none can be due after the Finish was sent. How late each one arrives is left alone: on
  // a loaded machine the client may fall behind the audio it is given.
  ASSERT_GE(at.size(), 3u);
  // Whole periods only: 710 ms / 150 ms allows 4. A keep-alive sent per block instead of per
  // period would go far past this.
  EXPECT_LE(at.size(), static_cast<std::size_t>((finish_sent - c.requested_at) / 150ms));
  for (std::size_t i = 0; i < at.size(); ++i)
    EXPECT_GE(at[i] - c.requested_at, 150ms * static_cast<int>(i + 1) - 5ms) << i;
}

TEST(Session, TheRecogniserEndingTheSocketMidDictationIsAFailure) {
  struct Case {
    const char* name;
    bool close_frame;
    const char* error;
  };
  const Case cases[] = {
      {"close frame", true, "the recogniser closed the socket before the dictation ended"},
      {"dropped connection", false, "the recogniser socket ended before the dictation did"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    bool close_frame = c.close_frame;
    // Commits a result and then ends the connection on the first audio frame, so the session has
    // text in hand when it fails.
    auto server = serve([close_frame](RecogniserPeer& p, const RecogniserFrame& f) {
      if (f.kind != RecogniserFrame::Kind::Binary) return;
      p.send_text(result_json("committed", true));
      // Both ways of ending are failures, but each has its own message: a Close frame first, or
      // the connection simply ending.
      if (close_frame) p.close(); else p.end();
    });
    Lines lines;
    auto h = start("en", given(credentials_for(server->url())), lines.sink(), quick());
    ASSERT_TRUE(server->wait_until(has_context));
    h->control.send(Control::audio(block(1)));
    // No Finish: the session ends by itself, without the committed text.
    EXPECT_EQ(final_text(*h), "") << c.name;
    EXPECT_TRUE(logs.contains(std::string(kUnavailable) + c.error)) << c.name << logs.text();
    EXPECT_FALSE(h->is_live());
    // A failed session must stop taking audio, so the caller can tell from send that it has ended.
    EXPECT_FALSE(h->control.send(Control::audio(block(2)))) << c.name;
    // The shown line is cleared on failure too, although the text was committed.
    EXPECT_EQ(lines.all().back(), Line{});
  }
}

TEST(Session, FailuresBeforeStreamingGiveTheEmptyText) {
  auto refusing = serve();  // a port that then closes: connection refused
  std::string closed_url = refusing->url();
  refusing.reset();
  auto plain = serve();
  // `gate_tx` is kept until the test ends. If it were dropped, `never` would return its error and
  // the last case would no longer reach the time limit.
  auto [gate_tx, gate_rx] = rt::oneshot<int>();
  auto gate = std::make_shared<rt::Receiver<int>>(std::move(gate_rx));

  struct Case {
    std::string name;
    // A function, so that each task is created when its case runs.
    std::function<CredentialsTask()> credentials;
    std::string error;
  };
  std::vector<Case> cases = {
      {"credentials", [] { return refused("Sign in to Velmorin first"); },
       "Sign in to Velmorin first"},
      {"no socket advertised", [] { return given(credentials_for("")); },
       "this server does not advertise a recogniser socket"},
      {"unusable base", [] { return given(credentials_for("no scheme here//")); },
       "no scheme here is not a usable recogniser URL: "},
      {"not a websocket", [] { return given(credentials_for("https://127.0.0.1:9")); },
       "opening the recogniser socket: not a ws or wss address"},
      {"refused", [&] { return given(credentials_for(closed_url)); },
       "opening the recogniser socket: Connection refused"},
      {"credentials that never answer", [gate] { return never(gate); },
       "the recogniser socket did not open within 0.4s"},
  };
  for (auto& c : cases) {
    log::Capture logs;
    Lines lines;
    Options o = quick();
    // Written as 0.4s in the last row's message. The limit has to cover the wait for credentials
    // as well, since that case never gets as far as a socket.
    o.connect_limit = 400ms;
    auto h = start("en", c.credentials(), lines.sink(), o);
    EXPECT_EQ(final_text(*h), "") << c.name;
    EXPECT_TRUE(logs.contains(std::string(kUnavailable) + c.error)) << c.name << ": " << logs.text();
    // The token is part of the request URL, so an error that quoted the URL would leak it into the
    // log.
    EXPECT_FALSE(logs.contains("rec-token")) << c.name;
    // A single blank line: the display is cleared even when nothing was shown.
    EXPECT_EQ(lines.all(), std::vector<Line>{Line{}}) << c.name;
    EXPECT_FALSE(h->is_live());
  }
  EXPECT_TRUE(plain->connections().empty());
}

TEST(Session, AStalledHandshakeEndsAtTheConnectLimit) {
  auto cert = make_self_signed({"127.0.0.1"});
  ASSERT_TRUE(cert);
  // The handshake can stall in TLS or in the plain upgrade, and the same limit must end both.
  for (bool tls : {false, true}) {
    log::Capture logs;
    std::unique_ptr<FakeRecogniser> server;
    if (tls) {
      server = serve_tls(*cert, {}, /*stall=*/true);
    } else {
      FakeRecogniser::Options so;
      so.stall_handshake = true;
      server = serve(std::move(so));
    }
    Options o = quick();
    o.connect_limit = 300ms;
    // Set for the TLS round, so that a refused certificate cannot end the session before the stall
    // does.
    o.extra_ca_pem = cert->cert_pem;
    auto began = Clock::now();
    auto h = start("en", given(credentials_for(server->url())), {}, o);
    EXPECT_EQ(final_text(*h), "") << tls;
    // Not before the limit, which shows that the stall was met and not an early error; the bound
    // after it shows that the limit ended it.
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_TRUE(logs.contains(std::string(kUnavailable) +
                              "the recogniser socket did not open within 0.3s"))
        << logs.text();
  }
}

TEST(Session, SecureSocketTrustsOnlyAVerifiedCertificateForItsHost) {
  // Each refused case breaks one rule. `stranger` names the right address but is not trusted, and
  // `other_host` is trusted but names another host, so neither check can stand in for the other.
  auto good = make_self_signed({"localhost", "127.0.0.1"});
  auto other_host = make_self_signed({"other.test"});
  auto stranger = make_self_signed({"127.0.0.1"});
  ASSERT_TRUE(good && other_host && stranger);

  struct Case {
    const char* name;
    velmorin::test::TestCertificate served;
    std::string trusted;
    const char* host;
    bool opens;
  };
  const Case cases[] = {
      {"trusted, by address", *good, good->cert_pem, "127.0.0.1", true},
      {"trusted, by name", *good, good->cert_pem, "localhost", true},
      {"untrusted", *stranger, "", "127.0.0.1", false},
      {"trusted but for another host", *other_host, other_host->cert_pem, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto server = serve_tls(c.served, answer_with("", "secure words"));
    Lines lines;
    Options o = quick();
    o.extra_ca_pem = c.trusted;
    // Built by hand because the host name is what varies; the port is the server's.
    auto url = "wss://" + std::string(c.host) + ":" + std::to_string(server->port());
    auto h = start("en", given(credentials_for(url)), lines.sink(), o);
    if (c.opens) {
      ASSERT_TRUE(server->wait_until(has_context)) << c.name;
      h->control.send(Control::audio(block(1)));
      ASSERT_TRUE(lines.wait_for([](auto& ls) { return !ls.empty(); })) << c.name;
      h->control.send(Control::finish());
      EXPECT_EQ(final_text(*h), "secure words") << c.name;
      ASSERT_TRUE(server->wait_until(client_closed)) << c.name;
      EXPECT_FALSE(logs.contains("WARN")) << c.name << ": " << logs.text();
    } else {
      EXPECT_EQ(final_text(*h), "") << c.name;
      // Just the start is checked: the cause after it depends on how the certificate was refused.
      EXPECT_TRUE(logs.contains(std::string(kUnavailable) + "opening the recogniser socket: "))
          << c.name << ": " << logs.text();
      // The server recorded no connection, so the request with the token in its query did not get
      // through.
      EXPECT_TRUE(server->connections().empty()) << c.name;
    }
  }
}

TEST(Session, MalformedResultsOnTheSocketAreIgnored) {
  // Each message before the last has one flaw: not JSON, a repeated key, is_final as a string,
  // text after the object, a result in a binary frame. The ping is valid but carries no result,
  // and must not disturb the reading.
  auto server = serve([](RecogniserPeer& p, const RecogniserFrame& f) {
    if (f.kind != RecogniserFrame::Kind::Binary) return;
    p.send_text("not json");
    p.send_text(R"({"transcription":"dup","transcription":"dup","is_final":true})");
    p.send_text(R"({"transcription":"typed","is_final":"yes"})");
    p.send_text(R"({"transcription":"trailing","is_final":true} x)");
    p.send_binary(result_json("binary", true));
    p.send_ping();
    p.send_text(result_json("kept", true));
  });
  Lines lines;
  log::Capture logs;
  auto h = start("en", given(credentials_for(server->url())), lines.sink(), quick());
  ASSERT_TRUE(server->wait_until(has_context));
  h->control.send(Control::audio(block(1)));
  // The first line shown must already be "kept". Messages arrive in order, so by then the bad ones
  // have been handled.
  ASSERT_TRUE(lines.wait_for([](auto& ls) { return !ls.empty(); }));
  h->control.send(Control::finish());
  EXPECT_EQ(final_text(*h), "kept") << logs.text();
  // Two lines in all, the result and the clearing blank; a bad message taken as a result would add
  // another.
  EXPECT_EQ(lines.all(), (std::vector<Line>{{"kept", ""}, {}}));
}

TEST(Session, DroppingTheHandleFinishesTheDictation) {
  auto server = serve(answer_with("", "words"));
  Lines lines;
  auto h = start("en", given(credentials_for(server->url())), lines.sink(), quick());
  // Taken before the handle is dropped, since the text can then be reached by no other way.
  auto rx = h->take_final_text();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(server->wait_until(has_context));
  h->control.send(Control::audio(block(1)));
  // The result has to be in first, or the session could end with nothing outstanding and an empty
  // text.
  ASSERT_TRUE(lines.wait_for([](auto& ls) { return !ls.empty(); }));
  // Counts as Finish, not as a cancel: the receiver outlives the handle and still gets the text.
  h.reset();
  EXPECT_EQ(rx->recv_blocking_for(10s), "words");
  ASSERT_TRUE(server->wait_until(client_closed));
}

TEST(Session, TheStandaloneRecogniserAnswersTheAudioItReceives) {
  velmorin::test::TempDir dir;
  auto cert_file = (dir.path() / "recogniser.pem").string();
  auto program = velmorin::test::Program::start(
      "velmorin-fake-recogniser", {"--tls", cert_file, "--interim", "live", "--final", "live text"});
  ASSERT_TRUE(program) << program.error().chain();
  // The program prints its address first. Reading that line before opening the certificate file
  // gives the program time to write it.
  auto url = program->read_line();
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind("wss://127.0.0.1:", 0), 0u) << *url;
  std::ifstream pem(cert_file);
  Options o = quick();
  o.extra_ca_pem.assign(std::istreambuf_iterator<char>(pem), {});

  Lines lines;
  auto h = start("en", given(credentials_for(*url)), lines.sink(), o);
  // Audio sent before the socket is open waits for it, in order.
  h->control.send(Control::audio(block(1)));
  h->control.send(Control::audio(block(2)));
  ASSERT_TRUE(lines.wait_for([](const std::vector<Line>& ls) {
    return !ls.empty() && ls.back().text == "live text";
  }));
  h->control.send(Control::finish());
  EXPECT_EQ(final_text(*h), "live text");
  // Printed for the connection that has just ended, so it must be read before the second session
  // starts.
  auto summary = program->read_line();
  ASSERT_TRUE(summary);
  auto v = json::parse(*summary, "summary");
  ASSERT_TRUE(v) << *summary;
  // Two blocks of 1,024 samples at 2 bytes each, so neither block was lost while the socket was
  // opening.
  EXPECT_EQ((*v)["audio_bytes"], 4096);
  EXPECT_EQ((*v)["closed_by_client"], true);
  EXPECT_EQ((*v)["context"], json::compact(context_payload(credentials_for("x").stt)));

  // A later connection (the next dictation) is answered too.
  Lines again;
  // The same address, options and certificate: the program must go on listening after its first
  // client has closed.
  auto second = start("en", given(credentials_for(*url)), again.sink(), o);
  second->control.send(Control::audio(block(3)));
  EXPECT_TRUE(again.wait_for([](const std::vector<Line>& ls) {
    return !ls.empty() && ls.back().text == "live text";
  }));
  second->control.send(Control::finish());
  EXPECT_EQ(final_text(*second), "live text");
}

}  // namespace
}  // namespace velmorin::stream
