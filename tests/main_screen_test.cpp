// The station's main screen and the looks of its buttons, checked on the
// frame's pixels.
#include <gtest/gtest.h>

#include "mouse/rascal.h"
#include "screens/com_emp.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

using MainScreen = StationTest;

TEST_F(MainScreen, RegionsAndFramesLieWhereTheScreenPutsThem) {
  start();
  struct Case {
    int x, y, colour;
    const char* what;
  } cases[] = {
      {0, 0, 15, "outer frame"},        {1, 1, 9, "title bar ground"},
      {3, 40, 15, "work area frame"},   {2, 39, 8, "outer work area frame"},
      {100, 200, 0, "work area"},       {3, 427, 15, "line shared by work area and strip"},
      {100, 440, 0, "status strip"},    {2, 458, 8, "strip's outer frame"},
      {100, 470, 9, "bottom band"},     {639, 479, 15, "outer frame corner"},
      {20, 432, 7, "ABOUT face corner"}, {80, 452, 7, "ABOUT face corner"},
      {120, 432, 7, "VIEW face corner"}, {180, 452, 7, "VIEW face corner"},
      {459, 432, 7, "ADD/DEL face corner"}, {519, 452, 7, "ADD/DEL face corner"},
      {559, 432, 7, "EXIT face corner"}, {619, 452, 7, "EXIT face corner"},
  };
  for (const Case& c : cases) EXPECT_EQ(px(c.x, c.y), c.colour) << c.what << " at " << c.x << "," << c.y;
  // The title, the hint and the credits are drawn in white inside their regions.
  EXPECT_GT(count_colour(99, 1, 540, 38, 15), 100) << "title";
  EXPECT_GT(count_colour(218, 429, 457, 456, 15), 50) << "hint";
  EXPECT_GT(count_colour(149, 458, 630, 478, 15), 30) << "credits";
  // Accents under the shortcut letters.
  EXPECT_EQ(count_colour(32, 447, 38, 447, 0), 7) << "ABOUT accent";
  EXPECT_EQ(count_colour(470, 447, 476, 447, 0), 7) << "ADD/DEL accent under D";
}

TEST_F(MainScreen, FirstPassDrawsTheTableHeader) {
  start();
  EXPECT_TRUE(table_header_shown());
  // Six white-bordered header cells; the blue captions stay inside them.
  for (int edge : {6, 60, 150, 300, 375, 450, 633}) EXPECT_EQ(px(edge, 54), 15) << "edge " << edge;
  EXPECT_EQ(px(100, 44), 15);
  EXPECT_EQ(px(100, 64), 15);
  const int cells[6][2] = {{6, 60}, {60, 150}, {150, 300}, {300, 375}, {375, 450}, {450, 633}};
  for (const auto& cell : cells) EXPECT_GT(count_colour(cell[0] + 1, 45, cell[1] - 1, 63, 1), 5) << cell[0];
  EXPECT_EQ(count_colour(0, 0, 639, 43, 1), 0) << "no caption above the header row";
  EXPECT_EQ(count_colour(0, 65, 639, 479, 1), 0) << "no caption below the header row";
  // Nothing but black below the header while the register is empty.
  EXPECT_EQ(count_not(4, 66, 635, 426, 0), 0);
}

TEST_F(MainScreen, ButtonLooksHaveTheirEdgesCaptionAndAccent) {
  ScriptedHost host;
  fresh_station();
  int gd = 0, gm = 0;
  initgraph(&gd, &gm, " ");
  setfillstyle(1, 5);
  bar(0, 0, 639, 479);
  normal(20, 432, 80, 452, 32, 32, "ABOUT");
  EXPECT_EQ(count_colour(19, 431, 80, 431, 15), 62);
  EXPECT_EQ(count_colour(19, 431, 19, 452, 15), 22);
  EXPECT_EQ(count_colour(81, 432, 81, 453, 8), 22);
  EXPECT_EQ(count_colour(20, 453, 81, 453, 8), 62);
  EXPECT_EQ(px(19, 453), 5) << "corner pixels are drawn by neither look";
  EXPECT_EQ(px(81, 431), 5);
  EXPECT_EQ(count_colour(32, 447, 38, 447, 0), 7);
  EXPECT_EQ(count_not(20, 432, 80, 438, 7), 0) << "face above the caption";
  EXPECT_GT(count_colour(32, 439, 71, 446, 0), 20) << "caption cells from (32, 439)";

  clicked(20, 432, 80, 452, 32, "ABOUT");
  EXPECT_EQ(count_colour(19, 431, 80, 431, 8), 62);
  EXPECT_EQ(count_colour(81, 432, 81, 453, 15), 22);
  EXPECT_EQ(count_colour(33, 448, 39, 448, 0), 7) << "pressed accent";
  EXPECT_EQ(count_colour(32, 447, 38, 447, 0), 0) << "raised accent gone";
  EXPECT_EQ(count_colour(32, 440, 32, 447, 0), 0) << "caption moved one pixel right";

  // click over a raised button leaves dark grey on all four sides...
  normal(120, 432, 180, 452, 132, 132, "VIEW");
  click(120, 432, 180, 452, 132, "VIEW");
  EXPECT_EQ(px(181, 440), 8);
  EXPECT_EQ(px(150, 453), 8);
  EXPECT_EQ(px(119, 440), 8);
  EXPECT_EQ(px(150, 431), 8);
  // ... and over a blank area leaves the right and bottom blank.
  click(300, 100, 360, 120, 312, "EXIT");
  EXPECT_EQ(px(361, 110), 5);
  EXPECT_EQ(px(330, 121), 5);
  EXPECT_EQ(count_colour(312, 101, 360, 101, 0), 0) << "no accent";
}

}  // namespace
}  // namespace testing_host
