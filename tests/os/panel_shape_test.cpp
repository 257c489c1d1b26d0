/*
 * Checks the two steps that turn a page's description of its panel into the pixels the window
 * covers. parse_panel_shape reads JSON rects and refuses bad ones with a message naming the field;
 * shape_rows turns rects measured from the window's bottom into pixel rects measured from its top,
 * clipped to the window.
 */
#include "os/panel_shape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorin::test {
namespace {

using os::PixelRect;
using os::ShapeRect;

TEST(PanelShape, ReadsThePagesRectsAndRefusesTheRest) {
  auto read = os::parse_panel_shape(
      R"({"rects":[{"x":10.5,"bottom":14,"width":300,"height":56,"radius":28},)"
      R"({"x":0,"bottom":78,"width":20,"height":10,"radius":0}]})");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, (std::vector<ShapeRect>{{10.5, 14, 300, 56, 28}, {0, 78, 20, 10, 0}}));
  EXPECT_TRUE(os::parse_panel_shape(R"({"rects":[]})"));

  // Seventeen rects, each good by itself, so their number alone is refused.
  std::string many = R"({"rects":[)";
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + R"({"x":0,"bottom":0,"width":1,"height":1,"radius":0})";
  many += "]}";
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "panel shape: expected an object"},
      {R"({"rects":{}})", "panel shape rects: expected an array"},
      {many, "panel shape rects: too many"},
      {R"({"rects":[1]})", "panel shape rects[0]: expected an object"},
      {R"({"rects":[{"x":0,"bottom":0,"width":1,"height":1}]})", "panel shape rects[0].radius: expected a number"},
      {R"({"rects":[{"x":0,"bottom":0,"width":"1","height":1,"radius":0}]})",
       "panel shape rects[0].width: expected a number"},
      {R"({"rects":[{"x":0,"bottom":0,"width":-1,"height":1,"radius":0}]})",
       "panel shape rects[0].width: out of range"},
      {R"({"rects":[{"x":1e9,"bottom":0,"width":1,"height":1,"radius":0}]})",
       "panel shape rects[0].x: out of range"},
      {"{", ""},
  };
  for (const auto& [text, message] : refused) {
    auto r = os::parse_panel_shape(text);
    ASSERT_FALSE(r) << text;
    // An empty message means that only the refusal is checked, not its wording.
    if (!message.empty()) {
      EXPECT_EQ(r.error().chain(), message) << text;
    }
  }
}

// The top is the window's height less `bottom` less the rect's own height: 10 - 2 - 4 = 4, and 30
// - 2 - 4 = 24 in the taller window. The clipped box spans -5 to 5 across and keeps 0 to 5.
TEST(PanelShape, RowsCoverRoundedRectsMeasuredFromTheBottom) {
  // A square box 10 × 4 standing 2 above the bottom of a 20 × 10 window.
  EXPECT_EQ(os::shape_rows({{3, 2, 10, 4, 0}}, 20, 10), (std::vector<PixelRect>{{3, 4, 10, 4}}));
  // The same window grown taller: the box keeps its distance from the bottom.
  EXPECT_EQ(os::shape_rows({{3, 2, 10, 4, 0}}, 20, 30), (std::vector<PixelRect>{{3, 24, 10, 4}}));
  // Parts outside the window are dropped.
  EXPECT_EQ(os::shape_rows({{-5, -2, 10, 4, 0}}, 20, 10), (std::vector<PixelRect>{{0, 8, 5, 2}}));
  // Its top would be 10 - 20 - 4 = -14, wholly above the window.
  EXPECT_TRUE(os::shape_rows({{0, 20, 10, 4, 0}}, 20, 10).empty());

  // A pill 40 × 10 (radius 5): rows step in towards its ends, symmetric top and bottom, and its
  // middle rows are whole.
  auto rows = os::shape_rows({{0, 0, 40, 10, 999}}, 40, 10);
  ASSERT_FALSE(rows.empty());
  int covered = 0;
  for (const auto& r : rows) {
    // The gap on the left, r.x, equals the one on the right.
    EXPECT_EQ(r.x + r.width, 40 - r.x) << "symmetric";
    covered += r.height;
  }
  // The heights add up to the full 10, however the rows are grouped into rects.
  EXPECT_EQ(covered, 10);
  EXPECT_EQ(rows.front().y, 0);
  EXPECT_GE(rows.front().x, 2) << "the top row is cut well in";
  EXPECT_EQ(rows.front().x, rows.back().x);
  EXPECT_EQ(rows.front().width, rows.back().width);
  bool whole = false;
  for (const auto& r : rows) whole |= r.x == 0 && r.width == 40;
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace velmorin::test
