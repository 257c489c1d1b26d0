// The bar of the built program as the user's screen shows it, under openbox on the private X
// server: a dictation that cannot start says why in the bar.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/program_road.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

const std::string kBar = "Velmorin Dictation";
// The bar on Xvfb's 1280 × 800 screen: centred, its bottom edge 96 above the screen's; the bubble
// sits above the pill, in the window's top 62 points.
const XBox kBubbleArea{225, 800 - 96 - 132, 830, 62};

// Pixels of the error tone's light red text (#fca5a5) over the bubble's dark background.
int error_tone_pixels() {
  int n = 0;
  for (auto p : x_screen_pixels(kBubbleArea)) {
    const int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
    n += r >= 120 && r > g + 40 && r > b + 40;
  }
  return n;
}

using ProgramBar = ProgramRoad;

TEST_F(ProgramBar, ADictationThatCannotStartSaysWhyInTheBar) {
  // The sound server is out of reach of the program (not of the test's microphone feeder).
  ScopedEnv no_sound("PULSE_SERVER", std::string("unix:/nonexistent/pulse/native"));
  auto& p = start_program();
  open_window("notes");
  // The bar's page has loaded (it has told the window what it draws) and listens, as for a
  // user's first dictation; events sent before it listens are not kept for it.
  ASSERT_TRUE(eventually([] { return x_window_cut(kBar); }, 30s));
  press();
  auto failed = p.wait_for("could not start dictation: no microphone is available", 0, 20s);
  ASSERT_TRUE(failed);
  // Its text, in the error tone, above the pill while the key is still held.
  EXPECT_TRUE(eventually([] { return error_tone_pixels() >= 20; }, 3s))
      << "error-tone pixels in the bubble: " << error_tone_pixels();
  release();
  // The failure stays in view for its 6 s, then the bar goes.
  EXPECT_TRUE(eventually([] { return !x_window_viewable(kBar); }, 15s));
}

}  // namespace
}  // namespace velmorin::test
