// The bar panel in the real shell on the test X server under openbox, as another client sees
// it: where it stands, who has the keyboard after its template picker closes, whether a focused
// full-screen window covers it, where it takes clicks, and what shows around it with and
// without a compositor.
//
// GTK's loop runs on the process's main thread, as in the program; the tests run on a thread of
// their own and reach the windows through the main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <thread>

#include "assets/asset_table.hpp"
#include "base/json.hpp"
#include "context/context.hpp"
#include "os/shell.hpp"
#include "overlay/bar.hpp"
#include "overlay/picker.hpp"
#include "support/live_pages.hpp"
#include "support/program.hpp"
#include "support/program_road.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/x_grab.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;

os::Shell* g_shell = nullptr;
LivePages* g_pages = nullptr;

const std::string kBar = "Velmorin Dictation";
// Xvfb's one 1280 × 800 monitor at scale 1: centred, the bottom edge 96 above the screen's.
const XBox kCollapsed{225, 800 - 96 - 132, 830, 132};
const XBox kPicker{225, 800 - 96 - 440, 830, 440};
constexpr unsigned kEnter = 36;

bool settles(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string described(const std::optional<XBox>& b) {
  if (!b) return "not on the screen";
  return std::to_string(b->x) + "," + std::to_string(b->y) + " " + std::to_string(b->width) + "x" +
         std::to_string(b->height);
}
std::string described(const std::vector<XBox>& boxes) {
  std::string out;
  for (const auto& b : boxes) out += (out.empty() ? "" : "; ") + described(b);
  return out;
}

bool handle(bridge::Invocation& inv) {
  if (inv.cmd == "bar") {
    inv.resolver->resolve(json::Ordered{
        {"templates", {{{"id", 7}, {"name", "Progress note"}, {"folder_id", nullptr}}}},
        {"folders", json::Ordered::array()},
        {"note_template_id", nullptr},
        {"template_applies", true}});
    return true;
  }
  if (inv.cmd == "set_picker_open") {
    overlay::set_picker_open(*g_shell, inv.args.value("open", false));
    inv.resolver->resolve(nullptr);
    return true;
  }
  if (inv.cmd == "set_template") {
    inv.resolver->resolve(nullptr);
    return true;
  }
  return false;
}

class Bar : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kb = XKeyboard::open();
    ASSERT_TRUE(kb) << kb.error().chain();
    keyboard = kb.take();
    ASSERT_TRUE(g_pages->on_main([]() -> Result<void> {
      VTRY(overlay::get_or_build(*g_shell));
      return ok();
    }));
    ASSERT_TRUE(g_pages->wait_call("bar", "overlay"));
  }
  void TearDown() override {
    overlay::hide(*g_shell);
    settles([] { return !x_window_viewable(kBar); });
  }

  void show() {
    ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
    // As the engine follows a show.
    for (auto status : {R"({"status":"preparing"})", R"({"status":"listening"})"})
      ASSERT_TRUE(g_shell->emit("dictation://state", status));
    ASSERT_TRUE(settles([] { return x_geometry(kBar) == kCollapsed; }))
        << described(x_geometry(kBar));
  }
  void open_picker() {
    g_pages->probe("overlay", "(document.getElementById('template-button').click(), 0)");
    ASSERT_TRUE(settles([] { return x_focus_title() == kBar && x_geometry(kBar) == kPicker; }))
        << "focus on \"" << x_focus_title() << "\", bar at " << described(x_geometry(kBar));
    // The keys typed reach the picker's search field.
    ASSERT_EQ(g_pages->await_value("overlay", "document.activeElement.id", "template-search"),
              "template-search");
  }

  std::unique_ptr<XKeyboard> keyboard;
};

TEST_F(Bar, ClosingThePickerAnyWayGivesTheKeyboardBackAndTheCollapsedBar) {
  auto notes = TestWindow::open("notes");
  ASSERT_TRUE(settles([] { return x_active_title() == "notes" && x_focus_title() == "notes"; }));
  show();
  // Shown, the bar leaves the keyboard where it was.
  EXPECT_EQ(x_focus_title(), "notes");

  struct Closing {
    const char* how;
    std::function<void(XKeyboard&)> close;
  };
  const Closing closings[] = {
      {"Escape in the search field", [](XKeyboard& k) { k.tap(xkey::kEscape); }},
      {"Enter on the highlighted row", [](XKeyboard& k) { k.tap(kEnter); }},
      {"a second click on the pill",
       [](XKeyboard&) {
         g_pages->probe("overlay", "(document.getElementById('template-button').click(), 0)");
       }},
      {"a click into another window",
       [](XKeyboard&) {
         auto at = x_geometry("notes");
         ASSERT_TRUE(at);
         x_click(at->x + at->width / 2, at->y + at->height / 2);
       }},
      {"a click on a template",
       [](XKeyboard&) {
         g_pages->probe("overlay", "(document.querySelector('#template-list li.item[data-id=\"7\"]')"
                                   ".click(), 0)");
       }},
      {"Escape taken by the key tap's grab, the key still down",
       [](XKeyboard& k) {
         // As the program's key tap holds it while the picker is open: the key goes to the grab,
         // and GTK reports the bar unfocused while the key is down.
         auto grab = XKeyGrab::hold(xkey::kEscape, 0);
         ASSERT_TRUE(grab) << grab.error().chain();
         k.key(xkey::kEscape, true);
         ASSERT_TRUE(g_shell->emit("dictation://close-picker", "null"));
         settles([] { return x_focus_title() == "notes"; }, 3s);
         k.key(xkey::kEscape, false);
       }},
  };
  for (const auto& c : closings) {
    SCOPED_TRACE(c.how);
    open_picker();
    if (HasFatalFailure()) return;
    c.close(*keyboard);
    EXPECT_TRUE(settles([] { return x_focus_title() == "notes" && x_active_title() == "notes"; }))
        << "focus on \"" << x_focus_title() << "\", active \"" << x_active_title() << "\"";
    EXPECT_TRUE(settles([] { return x_geometry(kBar) == kCollapsed; })) << described(x_geometry(kBar));
    EXPECT_EQ(g_pages->probe("overlay", "document.getElementById('template-menu').hidden"), true);
    // Escape is the key tap's again only while the picker is open.
    EXPECT_TRUE(settles([] { return !overlay::PICKER_OPEN.load(); }));
  }
  // Typed after the closings, text reaches the window that had the keyboard.
  const auto before = notes->entries().size();
  keyboard->tap(xkey::kD);
  EXPECT_TRUE(settles([&] { return notes->entries().size() > before; }, 5s));

  // Hidden with the picker open, the next show is collapsed in its place again.
  open_picker();
  overlay::hide(*g_shell);
  ASSERT_TRUE(settles([] { return !x_window_viewable(kBar); }));
  show();
}

// The menu opens above the live transcript's bubble, never over its text.
TEST_F(Bar, TheOpenMenuLeavesTheBubbleInView) {
  show();
  ASSERT_TRUE(g_shell->emit("dictation://interim",
                            R"({"text":"a transcript long enough to reach under the menu, and more","interim":" still"})"));
  ASSERT_EQ(g_pages->await_value("overlay", "document.getElementById('preview').hidden", false), false);
  open_picker();
  if (HasFatalFailure()) return;
  auto boxes = g_pages->probe("overlay",
                              "(() => { const m = document.getElementById('template-menu').getBoundingClientRect();"
                              " const p = document.getElementById('preview').getBoundingClientRect();"
                              " return [m.top, m.bottom, p.top, innerHeight]; })()");
  ASSERT_TRUE(boxes.is_array()) << boxes.dump();
  EXPECT_LE(boxes[1].get<double>(), boxes[2].get<double>()) << "the menu reaches over the bubble: " << boxes.dump();
  EXPECT_GE(boxes[0].get<double>(), 0) << "the menu reaches past the window's top: " << boxes.dump();
  keyboard->tap(xkey::kEscape);
  ASSERT_TRUE(settles([] { return x_geometry(kBar) == kCollapsed; }));
}

TEST_F(Bar, StaysAboveAFocusedFullScreenWindow) {
  auto movie = TestWindow::open("movie");
  ASSERT_TRUE(settles([] { return x_active_title() == "movie"; }));
  x_make_fullscreen("movie");
  ASSERT_TRUE(settles([] { return x_geometry("movie") == XBox{0, 0, 1280, 800}; }))
      << described(x_geometry("movie"));
  show();
  EXPECT_TRUE(settles([] { return x_stacked_above(kBar, "movie"); }));
  // The full-screen window taking the keyboard again does not cover it either.
  open_picker();
  keyboard->tap(xkey::kEscape);
  ASSERT_TRUE(settles([] { return x_active_title() == "movie"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(x_stacked_above(kBar, "movie"));
}

// Points of the bar window, from its top-left corner: its empty top-left corner, the middle of
// the pill at the bottom, and the middle of the picker's menu.
constexpr int kCornerX = 4, kCornerY = 4;
constexpr int kPillX = 415, kPillY = 132 - 14 - 20;

TEST_F(Bar, TakesClicksAndWithoutACompositorShowsOnlyWhereItDraws) {
  auto backdrop = XBackdrop::open(0xCC2200);
  ASSERT_TRUE(backdrop);
  show();
  using K = XShapeKind;
  // Not composited: the window is cut to what it draws, and the backdrop shows around the pill.
  EXPECT_TRUE(settles([] {
    return !x_shape_holds(kBar, K::Input, kCornerX, kCornerY) &&
           x_shape_holds(kBar, K::Input, kPillX, kPillY) &&
           !x_shape_holds(kBar, K::Bounding, kCornerX, kCornerY) &&
           x_shape_holds(kBar, K::Bounding, kPillX, kPillY);
  }));
  EXPECT_EQ(x_screen_pixel(kCollapsed.x + kCornerX, kCollapsed.y + kCornerY), 0xCC2200u);
  // Cut, the window is still painted: its page's text and wave light the pill.
  EXPECT_TRUE(settles([] {
    int lit = 0;
    for (auto p : x_screen_pixels({kCollapsed.x + 100, kCollapsed.y + 86, 630, 8}))
      lit += p != 0xCC2200u && std::max({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) >= 60;
    return lit >= 40;
  }));
  // The pill's rounded end is cut too: its corner box is not part of the window. The page
  // reports its boxes after it lays them out, so the cut can trail the pill's first frame.
  int left = -1;
  EXPECT_TRUE(settles([&] {
    auto pill_left = g_pages->probe("overlay", "document.getElementById('bar').getBoundingClientRect().left");
    if (!pill_left.is_number()) return false;
    left = static_cast<int>(pill_left.get<double>());
    return !x_shape_holds(kBar, K::Bounding, left + 1, 132 - 14 - 55);
  })) << "pill left " << left << ", the page's boxes "
       << g_pages->probe("overlay", "JSON.stringify([innerWidth, innerHeight, ...['bar', 'preview', 'template-menu']"
                                    ".map(i => { const e = document.getElementById(i); const r = e.getBoundingClientRect();"
                                    " return [i, e.hidden, r.left, r.top, r.width, r.height]; })])").dump()
       << ", the window " << described(x_geometry(kBar)) << " cut to " << described(x_shape_rects(kBar, K::Bounding));

  // The open picker's menu takes clicks; its shape follows the window's growth.
  g_pages->probe("overlay", "(document.getElementById('template-button').click(), 0)");
  ASSERT_TRUE(settles([] { return x_geometry(kBar) == kPicker; }));
  // The page lays the menu out again once it sees the window grown.
  ASSERT_EQ(g_pages->await_value("overlay", "window.innerHeight", 440), 440);
  auto menu = g_pages->probe("overlay",
                             "(() => { const r = document.getElementById('template-menu')"
                             ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_TRUE(menu.is_array());
  const int mx = static_cast<int>(menu[0].get<double>()), my = static_cast<int>(menu[1].get<double>());
  EXPECT_TRUE(settles([&] {
    return x_shape_holds(kBar, K::Input, mx, my) && x_shape_holds(kBar, K::Input, kPillX, 440 - 14 - 20) &&
           !x_shape_holds(kBar, K::Input, kCornerX, kCornerY);
  })) << mx << "," << my;
  g_pages->probe("overlay", "(document.getElementById('template-button').click(), 0)");
  ASSERT_TRUE(settles([] { return x_geometry(kBar) == kCollapsed; }));

  // Composited: the whole window is shown (its transparency is the compositor's) and still takes
  // clicks only where it draws.
  {
    auto compositor = Program::start("/usr/bin/xcompmgr", {});
    ASSERT_TRUE(compositor) << compositor.error().chain();
    EXPECT_TRUE(settles([] {
      return x_shape_holds(kBar, K::Bounding, kCornerX, kCornerY) &&
             !x_shape_holds(kBar, K::Input, kCornerX, kCornerY) &&
             x_shape_holds(kBar, K::Input, kPillX, kPillY);
    }));
    EXPECT_TRUE(settles([] {
      return x_screen_pixel(kCollapsed.x + kCornerX, kCollapsed.y + kCornerY) == 0xCC2200u;
    }));
  }
  // The compositor gone, the window is cut again.
  EXPECT_TRUE(settles([] { return !x_shape_holds(kBar, K::Bounding, kCornerX, kCornerY); }));
}

// The pill can change size and back while the bar is hidden, its cut reported in between, as a
// dictation's first states come while the bar is still hidden. The cut must follow the page's
// layout as it then is.
TEST_F(Bar, TheCutFollowsAChangeMadeWhileHidden) {
  show();
  auto pill = [] {
    return g_pages->probe("overlay", "(() => { const r = document.getElementById('bar')"
                                     ".getBoundingClientRect(); return [r.left, r.width]; })()");
  };
  const int mid_y = 132 - 14 - 28;
  auto cut_to = [&](const json::Value& box) {
    const int left = static_cast<int>(box[0].get<double>());
    const int right = static_cast<int>(box[0].get<double>() + box[1].get<double>());
    return x_shape_holds(kBar, XShapeKind::Bounding, left + 3, mid_y) &&
           !x_shape_holds(kBar, XShapeKind::Bounding, left - 3, mid_y) &&
           !x_shape_holds(kBar, XShapeKind::Bounding, right + 3, mid_y);
  };
  const auto before = pill();
  ASSERT_TRUE(before.is_array());
  ASSERT_TRUE(settles([&] { return cut_to(before); })) << before.dump();

  overlay::hide(*g_shell);
  ASSERT_TRUE(settles([] { return !x_window_viewable(kBar); }));
  // The next dictation's first state, its cut reported, then the state after it, back to the
  // pill's size of before.
  ASSERT_TRUE(g_shell->emit("dictation://state", R"({"status":"preparing"})"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(g_shell->emit("dictation://state", R"({"status":"listening"})"));
  ASSERT_EQ(g_pages->await_value("overlay", "document.getElementById('bar').dataset.status", "listening"),
            "listening");
  ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
  ASSERT_TRUE(settles([] { return x_geometry(kBar) == kCollapsed; }));
  ASSERT_EQ(pill(), before);
  EXPECT_TRUE(settles([&] { return cut_to(before); }, 3s))
      << before.dump() << " cut to " << described(x_shape_rects(kBar, XShapeKind::Bounding));
}

TEST_F(Bar, MovesWithThePointerFromAPressOnItsPadding) {
  show();
  auto bar = g_pages->probe("overlay",
                            "(() => { const r = document.getElementById('bar').getBoundingClientRect();"
                            " return [r.left + 4, r.top + r.height / 2]; })()");
  ASSERT_TRUE(bar.is_array());
  const int x = kCollapsed.x + static_cast<int>(bar[0].get<double>());
  const int y = kCollapsed.y + static_cast<int>(bar[1].get<double>());
  x_drag(x, y, x - 120, y - 200);
  const XBox moved{kCollapsed.x - 120, kCollapsed.y - 200, 830, 132};
  EXPECT_TRUE(settles([&] { return x_geometry(kBar) == moved; })) << described(x_geometry(kBar));
  // The next show puts it back in its place.
  overlay::hide(*g_shell);
  ASSERT_TRUE(settles([] { return !x_window_viewable(kBar); }));
  show();
}

TEST_F(Bar, AFailureShownWithTheBarIsPaintedInItsBubble) {
  ASSERT_TRUE(g_pages->on_main([] { return overlay::show(*g_shell); }));
  const std::pair<const char*, const char*> events[] = {
      {"dictation://state", R"({"status":"preparing"})"},
      {"dictation://state", R"({"status":"error","message":"no microphone is available"})"},
      // The empty Line that ends the recogniser of a start that failed.
      {"dictation://interim", R"({"text":"","interim":""})"},
  };
  for (const auto& [event, payload] : events) ASSERT_TRUE(g_shell->emit(event, payload));
  // The light red text in the bubble above the pill.
  EXPECT_TRUE(settles([] {
    int n = 0;
    for (auto p : x_screen_pixels({kCollapsed.x, kCollapsed.y, 830, 62})) {
      const int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
      n += r >= 120 && r > g + 40 && r > b + 40;
    }
    return n >= 20;
  }));
}

}  // namespace
}  // namespace velmorin::test

int main(int argc, char** argv) {
  using namespace velmorin;
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the test command's X server\n");
    return 0;
  }
  auto wm = test::WindowManager::start();
  if (!wm) {
    std::fprintf(stderr, "%s\n", wm.error().chain().c_str());
    return 1;
  }
  static context::AppContext ctx = context::assemble_or_exit(assets::AssetTable::embedded());
  test::TempDir data;
  auto options = test::page_shell_options(ctx, data.path().string());
  auto shell = os::make_gtk_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  test::g_shell = shell->get();
  test::LivePages pages(*test::g_shell);
  test::g_pages = &pages;
  test::g_shell->set_command_handler(pages.handler(test::handle));
  return test::run_tests_beside(*test::g_shell);
}
