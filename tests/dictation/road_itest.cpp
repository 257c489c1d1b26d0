// Dictations from the hotkey to the pasted text on the real parts: the private audio server's
// microphone, the local recogniser, the fake service; only the desktop (pages, bar, paste,
// front application) is faked.
#include <gtest/gtest.h>

#include "support/road_rig.hpp"

namespace velmorin::test {
namespace {

std::vector<std::string> seq(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

TEST(Road, HoldDictationIsPastedIntoTheFrontApplicationAndKept) {
  RoadOptions o;
  o.script = answer_with("patient reports", "Patient reports chest pain.");
  RoadRig rig(o);
  auto words = speech("patient reports chest pain");
  ASSERT_TRUE(words) << words.error().chain();

  rig.hold();
  ASSERT_TRUE(rig.saw_status("listening"));
  rig.mic->play(words.take());
  ASSERT_TRUE(rig.mic->wait_written(0.2));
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

  ASSERT_TRUE(rig.service->wait_for_requests(1, 5s));
  auto kept = rig.service->history();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["transcript"], "Patient reports chest pain.");
  EXPECT_EQ(kept[0]["gesture"], "hold");
}

}  // namespace
}  // namespace velmorin::test
