// The log viewer reached through VIEW: where each field of an attendance
// log lands, what an unknown or unsafe name shows, and CLOSE.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "screens/viewer.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// The listing area of the inner panel: below the header, above CLOSE.
constexpr int kLeft = 26, kTop = 85, kRight = 619, kBottom = 380;

struct Placed {
  int x, y;
  std::string text;
};

std::vector<uint8_t> listing_pixels() {
  std::vector<uint8_t> v;
  for (int y = kTop; y <= kBottom; ++y)
    for (int x = kLeft; x <= kRight; ++x) v.push_back(static_cast<uint8_t>(gfx::pixel(x, y)));
  return v;
}

// The listing area as it must look: the given texts in black on the blue
// panel, drawn with the surface's own font.  The frame is redrawn here, so
// call it only after every look at the station's frame.
std::vector<uint8_t> expected_listing(const std::vector<Placed>& texts) {
  setfillstyle(1, kBlue);
  bar(kLeft, kTop, kRight, kBottom);
  setcolor(0);
  settextstyle(0, 0, 0);
  for (const Placed& p : texts) outtextxy(p.x, p.y, p.text.c_str());
  return listing_pixels();
}


class Viewer : public StationTest {
 protected:
  void view_log(const std::string& name) {
    host().key(kCtrlV);
    host().keys(name + "\r");
    host().settle();
    ASSERT_TRUE(viewer_shown());
  }
};

TEST_F(Viewer, FieldsFillRowsOfFiveEachAfterTheFirstWithALeadingBlank) {
  struct Case {
    const char* what;
    std::string log;
    std::vector<Placed> shown;
  } cases[] = {
      {"one record",
       "17 CLERK R&D 2 9:5:7|3/3/2004 ",
       {{90, 90, "17"}, {180, 90, " CLERK"}, {270, 90, " R&D"}, {360, 90, " 2"}, {450, 90, " 9:5:7|3/3/2004"}}},
      {"two records",
       "17 CLERK R&D 2 9:5:7|3/3/2004 18 MARA Store 1 9:6:0|3/3/2004 ",
       {{90, 90, "17"}, {180, 90, " CLERK"}, {270, 90, " R&D"}, {360, 90, " 2"}, {450, 90, " 9:5:7|3/3/2004"},
        {90, 105, " 18"}, {180, 105, " MARA"}, {270, 105, " Store"}, {360, 105, " 1"}, {450, 105, " 9:6:0|3/3/2004"}}},
      // The bay named by a single blank: each blank in a row ends a field.
      {"blank bay",
       "17 CLERK   2 9:5:7|3/3/2004 ",
       {{90, 90, "17"}, {180, 90, " CLERK"}, {270, 90, " "}, {360, 90, " "}, {450, 90, " 2"}, {90, 105, " 9:5:7|3/3/2004"}}},
      // Text after the last blank is read but never drawn.
      {"no final blank", "17 CLERK", {{90, 90, "17"}}},
      // A field beyond the buffer is cut; the listing goes on with the next.
      {"overlong field",
       "1 2 3 4 " + std::string(150, 'X') + " 5 ",
       {{90, 90, "1"}, {180, 90, " 2"}, {270, 90, " 3"}, {360, 90, " 4"}, {450, 90, " " + std::string(98, 'X')},
        {90, 105, " 5"}}},
  };
  for (const Case& c : cases) {
    write_file("CLERK", c.log);
    start();
    view_log("CLERK");
    const std::vector<uint8_t> shown = listing_pixels();
    EXPECT_TRUE(shown == expected_listing(c.shown)) << c.what;
    host_.reset();
    fresh_station();
  }
}

TEST_F(Viewer, UnknownOrUnsafeNamesShowOneLineAndReadNothing) {
  // Each name but the first names a readable file with blanks in it, but
  // none may be listed.
  const std::string fields = "17 CLERK R&D 2 9:5:7|3/3/2004 ";
  std::filesystem::create_directory("station");
  write_file("x", fields);
  std::filesystem::current_path("station");
  write_register({record("17", "CLERK R&D 2 X ")});
  write_file("temp.dat", fields);
  for (const char* name : {"NOBODY", "../x", "kadrun.dat", "temp.dat", "..", ""}) {
    start();
    view_log(name);
    const std::vector<uint8_t> shown = listing_pixels();
    EXPECT_TRUE(shown == expected_listing({{90, 90, kNoSuchLog}})) << "'" << name << "'";
    host_.reset();
    fresh_station();
  }
}

TEST_F(Viewer, CloseByKeyOrOnItsFaceRedrawsTheTable) {
  write_register({record("17", "CLERK")});
  write_file("CLERK", "17 CLERK R&D 2 9:5:7|3/3/2004 ");
  start();
  const std::vector<uint8_t> table = listing_pixels();
  struct Case {
    const char* what;
    std::pair<int, int> click;  // {0, 0}: Ctrl+L instead
  } cases[] = {{"Ctrl+L", {0, 0}}, {"click", {290, 390}}, {"click", {348, 408}}};
  for (const Case& c : cases) {
    view_log("CLERK");
    if (c.click.first == 0) {
      host().key(kCtrlL);
    } else {
      host().click(c.click.first, c.click.second);
    }
    host().settle();
    EXPECT_FALSE(viewer_shown()) << c.what;
    EXPECT_TRUE(table_header_shown()) << c.what;
    EXPECT_TRUE(listing_pixels() == table) << c.what << ": the table as before";
  }
  // The outermost pixel of the drawn button lies outside the hit box.
  view_log("CLERK");
  host().click(289, 389);
  host().settle();
  EXPECT_TRUE(viewer_shown());
}

}  // namespace
}  // namespace testing_host

namespace testing_host {
namespace {

// Only a regular file is listed: a link (even to a real log), a FIFO nobody
// writes to and an endless device all read as no log, and CLOSE still works.
TEST_F(Viewer, ALinkFifoOrDeviceShowsNoLogAndCloseStillWorks) {
  write_file("REAL", "17 CLERK R&D 2 9:5:7|3/3/2004 ");
  std::filesystem::create_symlink("REAL", "LINKED");
  ASSERT_EQ(mkfifo("PIPE", 0600), 0);
  std::filesystem::create_symlink("/dev/zero", "ZERO");
  for (const char* name : {"LINKED", "PIPE", "ZERO"}) {
    start();
    view_log(name);
    const std::vector<uint8_t> shown = listing_pixels();
    host().key(kCtrlL);
    host().settle();
    EXPECT_TRUE(table_header_shown()) << name;
    EXPECT_TRUE(shown == expected_listing({{90, 90, kNoSuchLog}})) << name;
    host_.reset();
    fresh_station();
  }
}

}  // namespace
}  // namespace testing_host
