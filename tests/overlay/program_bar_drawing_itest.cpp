// What the built program's bar draws, read back from the bar window's own pixels (before any
// compositor draws them) and from the screen, under openbox on the private X server, without a
// compositor and under picom drawing window shadows, as most desktops run one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_road.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

const std::string kBar = "Velmorin Dictation";
// Xvfb's 1280 × 800 screen: the bar is centred with its bottom edge 96 above the screen's.
const XBox kBarBox{225, 800 - 96 - 132, 830, 132};
// The pill's inside, clear of its rounded border: it is 56 high at the bottom of the window,
// above the body's 14 of padding.
constexpr int kPillTop = 132 - 14 - 56 + 4, kPillBottom = 132 - 14 - 4;
// The bar's background, rgba(22, 24, 29, .78), and its alpha as the window holds it.
constexpr int kBarR = 22, kBarG = 24, kBarB = 29, kBarAlpha = 199;
// Pixels of the pill's rounded ends, where its border's edge blends into the background.
constexpr int kRounding = 8;
// The sides of the window and its top rows, where the page draws nothing (its pill is centred
// and its shadow reaches 34 px past it).
constexpr int kEmptySides = 30, kEmptyTop = 10;

int alpha(std::uint32_t p) { return static_cast<int>(p >> 24); }
int channel(std::uint32_t p, int shift) { return static_cast<int>(p >> shift & 0xFF); }

// The pixels of the pill's background, whatever their alpha: their colour, with the alpha
// taken out, is the bar's own.
bool bar_background(std::uint32_t p) {
  const int a = alpha(p);
  if (a < 120) return false;
  auto near = [&](int premultiplied, int want) { return std::abs(premultiplied * 255 / a - want) <= 5; };
  return near(channel(p, 16), kBarR) && near(channel(p, 8), kBarG) && near(channel(p, 0), kBarB);
}

// How many of the pill's background pixels are not as translucent as the page paints them.
int thickened(const XPixels& f) {
  int n = 0;
  for (int y = kPillTop; y < kPillBottom; ++y)
    for (int x = 0; x < f.width; ++x)
      if (bar_background(f.at(x, y)) && std::abs(alpha(f.at(x, y)) - kBarAlpha) > 4) ++n;
  return n;
}

// How many pixels of the window's empty sides and top rows are not fully transparent.
int drawn_where_the_page_draws_nothing(const XPixels& f) {
  int n = 0;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const bool empty = y < kEmptyTop || x < kEmptySides || x >= f.width - kEmptySides;
      n += empty && alpha(f.at(x, y)) != 0;
    }
  return n;
}

// How many pixels of two pictures of one size differ by more than a rounding in any channel.
int differing(const XPixels& a, const XPixels& b) {
  if (a.width != b.width || a.height != b.height) return a.width * a.height;
  int n = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i)
    for (int shift : {24, 16, 8, 0})
      if (std::abs(channel(a.rgb[i], shift) - channel(b.rgb[i], shift)) > 12) {
        ++n;
        break;
      }
  return n;
}

enum class Compositor { None, PicomWithShadows };

std::string name_of(const ::testing::TestParamInfo<Compositor>& info) {
  return info.param == Compositor::None ? "WithoutACompositor" : "UnderPicomWithShadows";
}

Result<Program> start_picom() {
  auto p = Program::start("/usr/bin/picom", {"--config", "/dev/null", "--backend", "xrender", "-c"});
  if (!p) return std::move(p).error();
  if (!eventually([] { return x_composited(); }, 10s)) return Error("picom did not take the screen");
  return p;
}

class ProgramBarDrawing : public ProgramRoad, public ::testing::WithParamInterface<Compositor> {
 protected:
  void SetUp() override {
    ProgramRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    backdrop = XBackdrop::open(0x3366AA);
    ASSERT_TRUE(backdrop);
    if (GetParam() == Compositor::PicomWithShadows) {
      auto c = start_picom();
      ASSERT_TRUE(c) << c.error().chain();
      compositor.emplace(c.take());
    }
    // Every dictation shows the same words, so that two of them look alike.
    words.hear("the same words every time");
  }
  void TearDown() override {
    compositor.reset();
    ProgramRoad::TearDown();
  }

  // The program as at login, its bar built hidden and its page listening, a window in front.
  void start() {
    start_program();
    open_window("notes");
    ASSERT_TRUE(eventually([] { return !x_windows_titled(kBar).empty(); }, 30s));
    // A user's first dictation comes a while after the program started.
    std::this_thread::sleep_for(5s);
  }

  // One hold dictation: pictures of the bar window taken while it records, in its first second
  // (the timer still at 0:00), then released; the bar is gone after it.
  std::vector<XPixels> dictate(std::size_t n) {
    std::vector<XPixels> pictures;
    press();
    EXPECT_TRUE(listening(n)) << "dictation " << n << " never streamed";
    std::this_thread::sleep_for(250ms);
    for (int i = 0; i < 8; ++i) {
      if (auto f = x_window_own_pixels(kBar); !f.rgb.empty()) pictures.push_back(std::move(f));
      std::this_thread::sleep_for(60ms);
    }
    release();
    EXPECT_TRUE(eventually([] { return !x_window_viewable(kBar); }, 20s)) << "the bar stayed";
    EXPECT_FALSE(pictures.empty()) << "the bar of dictation " << n << " could not be read";
    return pictures;
  }

  std::unique_ptr<XBackdrop> backdrop;
  std::optional<Program> compositor;
};

// The first dictation of a run draws what later ones draw: no frame of another state shows
// through, its translucent parts stay as translucent as the page paints them however often they
// are painted again, and the window holds nothing where the page draws nothing.
TEST_P(ProgramBarDrawing, EveryDictationDrawsTheSameBarItsFirstIncluded) {
  start();
  const auto first = dictate(1);
  dictate(2);
  const auto later = dictate(3);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(later.empty());

  int closest = first[0].width * first[0].height;
  for (const auto& a : first)
    for (const auto& b : later) closest = std::min(closest, differing(a, b));
  EXPECT_LE(closest, first[0].width * first[0].height / 500)
      << "pixels of the first dictation's bar unlike any picture of a later one";

  for (const auto* run : {&first, &later})
    for (const auto& f : *run) {
      EXPECT_LE(thickened(f), kRounding) << "pill background pixels thicker than the page paints them, "
                                 << (run == &first ? "first" : "third") << " dictation";
      EXPECT_EQ(drawn_where_the_page_draws_nothing(f), 0)
          << "pixels painted where the page draws nothing, "
          << (run == &first ? "first" : "third") << " dictation";
    }
}

// Around the pill the screen shows what is beneath the bar: a compositor's shadow of the whole
// window would darken the window's empty corners and the screen just outside it.
TEST_P(ProgramBarDrawing, TheBarCastsNoShadowOfItsWindow) {
  start();
  const std::vector<std::pair<int, int>> around = {
      {kBarBox.x + 4, kBarBox.y + 4},
      {kBarBox.x + kBarBox.width - 5, kBarBox.y + 4},
      {kBarBox.x + 4, kBarBox.y + kBarBox.height - 5},
      {kBarBox.x + kBarBox.width - 5, kBarBox.y + kBarBox.height - 5},
      {kBarBox.x - 6, kBarBox.y + 66},
      {kBarBox.x + kBarBox.width + 5, kBarBox.y + 66},
      {kBarBox.x + 20, kBarBox.y + kBarBox.height + 6},
      {kBarBox.x + 20, kBarBox.y - 6}};
  std::vector<std::uint32_t> beneath;
  for (auto [x, y] : around) beneath.push_back(x_screen_pixel(x, y));
  press();
  ASSERT_TRUE(listening(1));
  ASSERT_TRUE(eventually([] { return x_window_viewable(kBar); }));
  std::this_thread::sleep_for(600ms);
  std::vector<std::uint32_t> shown;
  for (auto [x, y] : around) shown.push_back(x_screen_pixel(x, y));
  release();
  EXPECT_EQ(shown, beneath);
}

INSTANTIATE_TEST_SUITE_P(Desktops, ProgramBarDrawing,
                         ::testing::Values(Compositor::None, Compositor::PicomWithShadows), name_of);

using ProgramBarCompositorLater = ProgramBarDrawing;

// A compositor that starts during the session finds a clean bar: nothing of an earlier
// dictation around the pill, and the pill as translucent as the page paints it from the start.
TEST_P(ProgramBarCompositorLater, ACompositorStartedDuringTheSessionFindsACleanBar) {
  start();
  dictate(1);
  dictate(2);
  auto c = start_picom();
  ASSERT_TRUE(c) << c.error().chain();
  compositor.emplace(c.take());
  press();
  ASSERT_TRUE(listening(3));
  std::vector<XPixels> pictures;
  for (int i = 0; i < 6; ++i) {
    if (auto f = x_window_own_pixels(kBar); !f.rgb.empty()) pictures.push_back(std::move(f));
    std::this_thread::sleep_for(100ms);
  }
  release();
  ASSERT_FALSE(pictures.empty());
  for (const auto& f : pictures) {
    EXPECT_EQ(drawn_where_the_page_draws_nothing(f), 0);
    EXPECT_LE(thickened(f), kRounding);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, ProgramBarCompositorLater, ::testing::Values(Compositor::None),
                         [](const auto&) { return std::string("StartedLater"); });

}  // namespace
}  // namespace velmorin::test
