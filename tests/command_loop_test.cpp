// The station's start-up and command loop, driven through the scripted
// host and checked on the frame's pixels and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mouse/rascal.h"
#include "screens/com_emp.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

using CommandLoop = StationTest;

TEST_F(CommandLoop, AboutOpensOnItsEdgeAndClosesOnlyInsideClose) {
  start();
  host().click(20, 432);  // outermost pixel of the ABOUT face
  host().settle();
  ASSERT_TRUE(about_box_shown());
  EXPECT_EQ(px(33, 448), 0) << "ABOUT drawn pressed";
  // The fan lines and CLOSE raised.
  EXPECT_EQ(px(164, 319), 15) << "fan lines start at the panel corners";
  EXPECT_EQ(px(289, 369), 7);
  host().click(289, 369);  // corner of the drawn CLOSE: not inside its hit box
  host().settle();
  EXPECT_TRUE(about_box_shown());
  host().click(290, 370);
  host().settle();
  EXPECT_FALSE(about_box_shown());
  EXPECT_TRUE(table_header_shown());
  EXPECT_EQ(count_not(4, 66, 635, 426, 0), 0) << "no pixel of the box remains";
  EXPECT_EQ(px(32, 447), 0) << "ABOUT raised again";
  EXPECT_FALSE(host().finished());
}

// What each main button opens, seen on the frame or in the exit status.
bool view_prompt_shown(ScriptedHost&) { return px(290, 205) == kLightGrey && px(465, 205) == kLightGrey; }
bool password_prompt_shown(ScriptedHost&) { return count_colour(219, 139, 346, 146, kYellow) > 0; }
bool about_opened(ScriptedHost&) { return about_box_shown(); }
bool station_ended(ScriptedHost& host) { return host.finished() && host.exit_status() == 1; }

TEST_F(CommandLoop, MainButtonsAreChosenOnEveryEdgePixel) {
  struct Face {
    const char* name;
    int left, top, right, bottom;
    bool (*opened)(ScriptedHost&);
  };
  const Face faces[] = {
      {"ABOUT", 20, 432, 80, 452, about_opened},
      {"VIEW", 120, 432, 180, 452, view_prompt_shown},
      {"ADD/DEL", 459, 432, 519, 452, password_prompt_shown},
      {"EXIT", 559, 432, 619, 452, station_ended},
  };
  struct Point {
    int x, y;
  };
  auto click_on_fresh_station = [&](Point p) {
    host_.reset();
    fresh_station();
    start();
    host().click(p.x, p.y);
    host().settle();
  };
  for (const Face& f : faces) {
    const int mid_x = (f.left + f.right) / 2, mid_y = (f.top + f.bottom) / 2;
    for (Point corner : {Point{f.left, f.top}, Point{f.right, f.top}, Point{f.left, f.bottom}, Point{f.right, f.bottom}}) {
      click_on_fresh_station(corner);
      EXPECT_TRUE(f.opened(host())) << f.name << " at its corner " << corner.x << "," << corner.y;
    }
    for (Point outside : {Point{f.left - 1, mid_y}, Point{f.right + 1, mid_y}, Point{mid_x, f.top - 1},
                          Point{mid_x, f.bottom + 1}}) {
      click_on_fresh_station(outside);
      for (const Face& any : faces)
        EXPECT_FALSE(any.opened(host())) << any.name << " opened by a click beside " << f.name << " at "
                                         << outside.x << "," << outside.y;
    }
  }
}

// As the station always looked: raised again after use, ADD/DEL's accent
// sits one pixel right of where the main screen first draws it.
TEST_F(CommandLoop, AddDelComesBackUpWithItsAccentOnePixelRight) {
  start();
  EXPECT_EQ(count_colour(470, 447, 476, 447, kBlack), 7) << "first drawn: 470 to 476";
  EXPECT_EQ(px(477, 447), kLightGrey);
  host().key(kCtrlD);
  host().keys("wrong\r");
  host().settle();
  EXPECT_EQ(px(470, 447), kLightGrey);
  EXPECT_EQ(count_colour(471, 447, 477, 447, kBlack), 7) << "raised again: 471 to 477";
}

TEST_F(CommandLoop, ExitByKeyOrEdgeClickEndsWithStatusOne) {
  start();
  host().key(kEsc);
  host().settle();
  EXPECT_TRUE(host().finished());
  EXPECT_EQ(host().exit_status(), 1);
  EXPECT_FALSE(host().display_open()) << "surface closed first";
  host_.reset();
  fresh_station();

  start();
  host().click(619, 452);  // outermost corner of the EXIT face
  host().settle();
  EXPECT_EQ(host().exit_status(), 1);
}

TEST_F(CommandLoop, OnlyTheLeftButtonChooses) {
  start();
  host().click(50, 440, 2);  // right button on ABOUT
  host().settle();
  host().click(50, 440, 4);  // middle button
  host().settle();
  EXPECT_FALSE(about_box_shown());
}

TEST_F(CommandLoop, StrayKeyStaysPendingAndCtrlLClosesTheNextAboutAtOnce) {
  start();
  host().key('x');
  host().settle();
  EXPECT_TRUE(table_header_shown());
  host().key(kCtrlL);  // typed on the main screen: pending, does nothing there
  host().settle();
  EXPECT_TRUE(table_header_shown());
  host().click(50, 440);  // ABOUT by mouse closes in the first turn of its wait
  host().settle();
  EXPECT_FALSE(about_box_shown());
  EXPECT_TRUE(table_header_shown());
  EXPECT_EQ(px(32, 447), 0) << "ABOUT raised again";
}

TEST_F(CommandLoop, EscInsideTheAboutBoxDoesNotEndTheProgram) {
  start();
  host().key(kCtrlA);
  host().settle();
  ASSERT_TRUE(about_box_shown());
  host().key(kEsc);
  host().settle();
  EXPECT_FALSE(host().finished());
  EXPECT_TRUE(about_box_shown());
  host().key(kCtrlL);
  host().settle();
  EXPECT_FALSE(about_box_shown());
  EXPECT_FALSE(host().finished()) << "closing replaced the pending ESC";
}

TEST_F(CommandLoop, LowerCaseRRedrawsTheTableAndUpperCaseDoesNot) {
  start();
  write_register({record("17", "CLERK")});
  host().key('R');
  host().settle();
  EXPECT_EQ(px(30, 70), 0) << "R: no row yet";
  host().key('r');
  host().settle();
  EXPECT_EQ(px(30, 70), 7) << "r: the register's row is drawn";
}

TEST_F(CommandLoop, PointerCountingFollowsShowAndHide) {
  start();
  EXPECT_TRUE(host().pointer_visible()) << "shown at the start of every pass";
  hrascal();
  hrascal();
  srascal();
  EXPECT_FALSE(host().pointer_visible());
  srascal();
  EXPECT_TRUE(host().pointer_visible());
  srascal();
  EXPECT_EQ(host().mouse_counter(), 0) << "a show never raises the counter above 0";
}

TEST_F(CommandLoop, NoMouseShowsTheErrorScreenThenRunsOnTheKeyboard) {
  ScriptedHost::Options options;
  options.mouse = false;
  start(options);
  // The error screen waits for a key; its tone came first.
  ASSERT_EQ(host().tones().size(), 1u);
  EXPECT_EQ(host().tones()[0].hz, 5000u);
  EXPECT_EQ(host().tones()[0].ms, 2000u);
  EXPECT_GT(count_colour(240, 150, 280, 157, 4), 10) << "ERROR in red";
  EXPECT_GT(count_colour(240, 260, 440, 267, 1), 10) << "PRESS ANY KEY in blue";
  int b = -1, x = -1, y = -1;
  grascal(&b, &x, &y);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  host().key('q');
  host().settle();
  EXPECT_TRUE(table_header_shown());
  host().key(kCtrlA);
  host().settle();
  EXPECT_TRUE(about_box_shown()) << "the command keys keep working";
  host().key(kCtrlL);
  host().key(kEsc);
  host().settle();
  EXPECT_EQ(host().exit_status(), 1);
}

// A station that cannot start ends with its status and says why.
TEST_F(CommandLoop, StartWithoutDisplayOrLineEndsWithItsStatusAndTheReason) {
  struct Case {
    const char* what;
    bool display, line_ok;
    int status;
    std::vector<std::string> said;
  };
  const std::string no_display = ScriptedHost().display_reason;
  const Case cases[] = {
      {"no display", false, true, 255, {"BGI Error: Graphics not initialized (use 'initgraph')", no_display}},
      {"unusable serial device", true, false, 2, {"/dev/ttyNONE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.reset();
    fresh_station();
    ScriptedHost::Options options;
    options.display = c.display;
    options.line_ok = c.line_ok;
    testing::internal::CaptureStderr();
    start(options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(host().finished());
    EXPECT_EQ(host().exit_status(), c.status);
    for (const std::string& words : c.said) EXPECT_NE(err.find(words), std::string::npos) << err;
  }
}

// What keeps the line from working (a device waited for) is on the notice
// line while it lasts; once it is over the screen is as it was.
TEST_F(CommandLoop, TheLinesNoticeIsShownWhileItLasts) {
  start();
  const std::vector<uint8_t> before = snapshot();
  host().set_line_notice("Waiting for serial device /dev/ttyUSB0: No such file or directory.");
  host().settle();
  EXPECT_GT(notice_pixels(), 100);
  EXPECT_EQ(snapshot_without_notice(), before) << "nothing else changes";
  host().set_line_notice("");
  host().settle();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace testing_host
