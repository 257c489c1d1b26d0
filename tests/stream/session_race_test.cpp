// The session under concurrent use: audio from several threads at once (the capture callback
// and the start task), the live flag read elsewhere, the handle dropped while senders remain.
#include <thread>

#include <gtest/gtest.h>

#include "stream/session_fixture.hpp"
#include "support/fake_recogniser.hpp"

namespace velmorin::stream {
namespace {

using namespace std::chrono_literals;
using namespace stream::test;
using velmorin::test::answer_with;
using velmorin::test::FakeRecogniser;
using velmorin::test::RecogniserConnection;
using Conns = std::vector<RecogniserConnection>;

std::unique_ptr<FakeRecogniser> serve() {
  FakeRecogniser::Options o;
  o.script = answer_with("partial", "done");
  auto r = FakeRecogniser::start(std::move(o));
  EXPECT_TRUE(r) << r.error().chain();
  return r.take();
}

// Block `n` of sender `who`: its first two samples say whose and which.
std::vector<std::int16_t> tagged(int who, int n) {
  auto b = block(n + 1, 64);
  b[0] = static_cast<std::int16_t>(who + 1);
  b[1] = static_cast<std::int16_t>(n);
  return b;
}

TEST(SessionRace, AudioFromSeveralThreadsKeepsEachSendersOrder) {
  constexpr int kSenders = 4, kBlocks = 150;
  auto server = serve();
  Lines lines;
  Options o;
  o.keep_alive_period = 5ms;  // keep-alives interleave with the audio
  o.drain_limit = 5s;
  auto h = start("en", given(credentials_for(server->url())), lines.sink(), o);

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) (void)h->is_live();
  });
  std::vector<std::thread> senders;
  for (int who = 0; who < kSenders; ++who)
    senders.emplace_back([control = h->control, who] {
      for (int n = 0; n < kBlocks; ++n) control.send(Control::audio(tagged(who, n)));
    });
  for (auto& t : senders) t.join();
  // Finish once the answer is shown and a keep-alive has gone out, so that neither is cut off.
  ASSERT_TRUE(lines.wait_for([](const std::vector<Line>& ls) {
    return !ls.empty() && ls.back().text == "done";
  }));
  ASSERT_TRUE(server->wait_until(
      [](const Conns& cs) { return !cs.empty() && cs.back().keep_alives() > 0; }));
  h->control.send(Control::finish());
  EXPECT_EQ(final_text(*h), "done");
  stop = true;
  watcher.join();

  ASSERT_TRUE(server->wait_until([](const Conns& cs) { return !cs.empty() && cs.back().close(); }));
  auto c = server->connections().back();
  std::vector<int> next(kSenders, 0);
  int blocks = 0;
  for (const auto& f : c.frames) {
    if (f.kind != velmorin::test::RecogniserFrame::Kind::Binary || f.is_keep_alive()) continue;
    ASSERT_EQ(f.data.size(), 128u);
    int who = static_cast<unsigned char>(f.data[0]) - 1;
    int n = static_cast<unsigned char>(f.data[2]) | (static_cast<unsigned char>(f.data[3]) << 8);
    ASSERT_TRUE(who >= 0 && who < kSenders);
    EXPECT_EQ(n, next[who]++) << "sender " << who;
    ++blocks;
  }
  EXPECT_EQ(blocks, kSenders * kBlocks);
}

TEST(SessionRace, DroppingTheHandleWhileOthersStillSend) {
  auto server = serve();
  auto h = start("en", given(credentials_for(server->url())), {}, Options{});
  auto rx = h->take_final_text();
  ASSERT_TRUE(rx);
  // The copies a capture thread holds keep the channel open until they go too.
  auto control = h->control;
  std::thread sender([control = std::move(control)]() mutable {
    for (int n = 0; n < 200; ++n) control.send(Control::audio(tagged(0, n)));
    control = ControlSender();
  });
  h.reset();
  sender.join();
  auto text = rx->recv_blocking_for(10s);
  ASSERT_TRUE(text);
  ASSERT_TRUE(server->wait_until([](const Conns& cs) { return !cs.empty() && cs.back().close(); }));
  EXPECT_EQ(server->connections().back().audio().size(), 200u * 128u);
}

}  // namespace
}  // namespace velmorin::stream
