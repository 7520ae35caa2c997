// The real station binary in a real X window: real keys, real clicks and
// a real screenshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "support/station_fixture.h"
#include "support/x11_session.h"

namespace testing_host {
namespace {

constexpr uint32_t kLightBlue = 0x5555FF, kLightGrey = 0xAAAAAA, kBlue = 0x0000AA, kBlack = 0x000000;

struct Point {
  int x = 0, y = 0;
};

struct Window {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb could not be started";
  }

  // Starts kadrun at `scale` and waits until its window shows the table.
  // Full screen (`fullscreen = on`), the frame is expected at `scale` with
  // its top left corner at `origin` of the screen.
  void start_station(int scale, bool fullscreen = false, Point origin = {}) {
    scale_ = scale;
    origin_ = origin;
    std::vector<std::string> argv = {KADRUN_BINARY, "--dir", dir_.path()};
    if (fullscreen) write_file(dir_.path() + "/kadrun.conf", "fullscreen = on\n");
    else argv.insert(argv.end(), {"--scale", std::to_string(scale)});
    station_ = std::make_unique<Program>(x_.display(), argv, dir_.path() + "/stderr.txt");
    // SDL replaces its first window when it sets up the renderer, so a
    // window found early can be gone a moment later: look until one answers,
    // and once the screen shows, look again for the window that stays.
    ASSERT_TRUE(eventually([&] { return find_window(); })) << read_file(dir_.path() + "/stderr.txt");
    ASSERT_TRUE(shows([](const Screenshot&, auto at) { return at(1, 1) == kLightBlue && at(30, 46) == kLightGrey; }))
        << "main screen and table header";
    ASSERT_TRUE(eventually([&] { return find_window() && x_.run("timeout 10 xdotool windowfocus --sync " + window_.id) == 0; }))
        << "the station's window takes the keyboard";
  }

  // The station's window and its place on the screen, if one answers now.
  bool find_window() {
    std::string id, geometry;
    if (x_.run("xdotool search --name '^ZAVORIN$' 2>/dev/null", &id) != 0) return false;
    id = id.substr(0, id.find('\n'));
    if (x_.run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null", &geometry) != 0) return false;
    Window found;
    found.id = id;
    std::istringstream in(geometry);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::stoi(line.substr(eq + 1));
      if (key == "X") found.x = value;
      if (key == "Y") found.y = value;
      if (key == "WIDTH") found.width = value;
      if (key == "HEIGHT") found.height = value;
    }
    window_ = found;
    return true;
  }

  // Waits for a screenshot in which `check` holds; `at(x, y)` reads a frame
  // pixel (frame coordinates) through the window's scale.
  template <class Check>
  bool shows(Check check, double seconds = kPatienceSeconds) {
    return eventually(
        [&] {
          const Screenshot shot = x_.screenshot();
          auto at = [&](int fx, int fy) {
            const int sx = window_.x + origin_.x + fx * scale_ + scale_ / 2;
            const int sy = window_.y + origin_.y + fy * scale_ + scale_ / 2;
            return sx < shot.width && sy < shot.height ? shot.at(sx, sy) : 0xFFFFFFFFu;
          };
          return check(shot, at);
        },
        seconds);
  }

  void key(const std::string& keys) { x_.run("xdotool key --clearmodifiers " + keys); }
  void type(const std::string& text) { x_.run("xdotool type --delay 30 '" + text + "'"); }
  int unit(const std::string& args) {
    return x_.run(std::string(KADRUN_UNIT_BINARY) + " --dir " + dir_.path() + " " + args + " >/dev/null 2>&1");
  }
  std::string station_file(const std::string& name) { return read_file(dir_.path() + "/" + name); }
  void click(int fx, int fy) {
    x_.run("xdotool mousemove " + std::to_string(window_.x + origin_.x + fx * scale_ + scale_ / 2) + " " +
           std::to_string(window_.y + origin_.y + fy * scale_ + scale_ / 2) + " click 1");
  }

  X11Session x_{1600, 1200};
  ScratchDir dir_;
  std::unique_ptr<Program> station_;
  Window window_;
  int scale_ = 1;
  Point origin_;  // of the frame in the window
};

auto about_open = [](const Screenshot&, auto at) { return at(164, 159) == kLightGrey && at(200, 200) == kBlue; };
auto about_closed = [](const Screenshot&, auto at) { return at(200, 200) == kBlack && at(30, 46) == kLightGrey; };

TEST_F(RealWindow, AboutByKeyAndClickClosesAndEscEndsWithStatusOne) {
  start_station(2);
  EXPECT_EQ(window_.width, 1280);
  EXPECT_EQ(window_.height, 960);
  key("ctrl+a");
  EXPECT_TRUE(shows(about_open)) << "Ctrl+A opens the About box";
  click(319, 379);  // inside CLOSE
  EXPECT_TRUE(shows(about_closed)) << "a click on CLOSE closes it";
  click(50, 440);  // ABOUT
  EXPECT_TRUE(shows(about_open)) << "a click on ABOUT opens it";
  key("ctrl+l");
  EXPECT_TRUE(shows(about_closed)) << "Ctrl+L closes it";
  key("Escape");
  EXPECT_EQ(station_->wait(), 1);
}

TEST_F(RealWindow, ClickOnExitEndsWithStatusOne) {
  start_station(1);
  click(600, 440);
  EXPECT_EQ(station_->wait(), 1);
}

// A click made while the password prompt waits for keys is not acted on
// later where the pointer then rests (here: on EXIT).
TEST_F(RealWindow, AClickDuringThePasswordPromptIsNotTakenForExit) {
  start_station(1);
  key("ctrl+d");
  ASSERT_TRUE(shows([](const Screenshot&, auto at) { return at(470, 431) != 0xFFFFFF; })) << "ADD/DEL pressed";
  click(300, 300);  // empty space, while the prompt reads keys
  x_.run("xdotool mousemove " + std::to_string(window_.x + 600 * scale_) + " " + std::to_string(window_.y + 440 * scale_));
  type("wrong");
  key("Return");
  key("ctrl+a");
  EXPECT_TRUE(shows(about_open)) << "the station is still there and takes keys";
  EXPECT_TRUE(station_->running());
  key("ctrl+l");
  key("Escape");
  EXPECT_EQ(station_->wait(), 1);
}

constexpr uint32_t kDarkGrey = 0x555555, kLightGreen = 0x55FF55;

auto row3_event_shown = [](const Screenshot&, auto at) { return at(310, 114) == kLightGrey && at(460, 114) == kLightGrey; };

TEST_F(RealWindow, FrameFromTheUnitReachesRowThreeAndTheLog) {
  write_register({record("5", "ANNA"), record("9", "BORIS"), record("17", "CLERK")});
  start_station(1);
  ASSERT_EQ(unit("17 1 2"), 0);
  ASSERT_TRUE(eventually([&] { return !station_file("CLERK").empty(); }));
  EXPECT_TRUE(std::regex_match(station_file("CLERK"), std::regex("17 CLERK R&D 2 \\d{1,2}:\\d{1,2}:\\d{1,2}\\|\\d{1,2}/\\d{1,2}/\\d{4} ")))
      << station_file("CLERK");
  EXPECT_TRUE(shows(row3_event_shown)) << "Bay, status and time cells of row 3";
  const Screenshot before = x_.screenshot();
  ASSERT_EQ(unit("18 1 2"), 0);  // nobody has staff number 18
  ASSERT_EQ(unit("17 2 3"), 0);  // a later frame shows the first was taken and dropped
  ASSERT_TRUE(eventually([&] { return station_file("CLERK").find("17 CLERK OFF 3 ") != std::string::npos; }));
  EXPECT_FALSE(file_exists(dir_.path() + "/18"));
  const std::string stamp = "\\d{1,2}:\\d{1,2}:\\d{1,2}\\|\\d{1,2}/\\d{1,2}/\\d{4} ";
  EXPECT_TRUE(std::regex_match(station_file("CLERK"), std::regex("17 CLERK R&D 2 " + stamp + "17 CLERK OFF 3 " + stamp)))
      << "the two frames of 17, nothing of 18: " << station_file("CLERK");
  // Only row 3's right-hand cells changed: the frame of 18 drew nothing.
  // The window shows whole frames, so once row 3 shows the second frame of
  // 17, it shows whatever the frame of 18 drew before it.
  Screenshot after;
  ASSERT_TRUE(eventually([&] {
    after = x_.screenshot();
    for (int fx = 300; fx <= 633; ++fx)
      for (int fy = 112; fy <= 132; ++fy) {
        const int sx = window_.x + fx * scale_, sy = window_.y + fy * scale_;
        if (before.at(sx, sy) != after.at(sx, sy)) return true;
      }
    return false;
  })) << "row 3 shows the second frame";
  int changed_elsewhere = 0;
  for (int fy = 0; fy < 480; ++fy)
    for (int fx = 0; fx < 640; ++fx) {
      const bool row3_right = fx >= 300 && fx <= 633 && fy >= 112 && fy <= 132;
      const int sx = window_.x + fx * scale_, sy = window_.y + fy * scale_;
      if (!row3_right && before.at(sx, sy) != after.at(sx, sy)) ++changed_elsewhere;
    }
  EXPECT_EQ(changed_elsewhere, 0);
  key("Escape");
  EXPECT_EQ(station_->wait(), 1);
}

TEST_F(RealWindow, PasswordAddDeleteAndViewByRealKeysAndClicks) {
  ASSERT_EQ(x_.run("printf 'tin9Can\\n' | " + std::string(KADRUN_BINARY) + " passwd --dir " + dir_.path() + " 2>/dev/null"), 0);
  start_station(1);
  auto panel_open = [](const Screenshot&, auto at) { return at(319, 200) == kDarkGrey && at(140, 90) == kLightGrey; };
  auto added = [](const Screenshot&, auto at) {
    for (int x = 20; x < 280; ++x)
      if (at(x, 213) == kLightGreen) return true;
    return false;
  };
  key("ctrl+d");
  type("tin9Can");
  key("Return");
  ASSERT_TRUE(shows(panel_open)) << "the password unlocks the panel";

  click(140, 90);  // ADD
  type("NOVAK");
  key("Return");
  type("23");
  key("Return");
  click(80, 329);  // OK
  ASSERT_TRUE(shows(added));
  key("ctrl+a");
  type("CLERK");
  key("Return");
  type("17");
  key("Return");
  key("ctrl+o");
  ASSERT_TRUE(eventually([&] { return station_file(kRegisterFile).size() == 52; }));
  const std::string reg = station_file(kRegisterFile);
  EXPECT_EQ(std::string(reg.c_str() + 0), "23");
  EXPECT_EQ(std::string(reg.c_str() + 6), "NOVAK");
  EXPECT_EQ(std::string(reg.c_str() + 26), "17");
  EXPECT_EQ(std::string(reg.c_str() + 32), "CLERK");

  click(480, 90);  // DELETE
  type("23");
  key("Return");
  click(410, 329);  // OK of DELETE
  ASSERT_TRUE(eventually([&] { return station_file(kRegisterFile).size() == 26; }));
  EXPECT_EQ(std::string(station_file(kRegisterFile).c_str() + 6), "CLERK");
  click(319, 399);  // CLOSE
  ASSERT_TRUE(shows([](const Screenshot&, auto at) { return at(30, 70) == kLightGrey && at(30, 92) == kBlack; }))
      << "the table shows the one employee left";

  ASSERT_EQ(unit("17 1 2"), 0);
  ASSERT_TRUE(eventually([&] { return !station_file("CLERK").empty(); }));
  key("ctrl+v");
  type("CLERK");
  key("Return");
  ASSERT_TRUE(shows([](const Screenshot&, auto at) {
    if (at(22, 52) != kLightGrey || at(100, 300) != kBlue) return false;
    for (int x = 90; x < 110; ++x)
      for (int y = 90; y < 98; ++y)
        if (at(x, y) == kBlack) return true;  // "17" in the first column
    return false;
  })) << "VIEW lists the log";
  key("ctrl+l");
  EXPECT_TRUE(shows([](const Screenshot&, auto at) { return at(30, 70) == kLightGrey && at(100, 300) == kBlack; }));
  key("Escape");
  EXPECT_EQ(station_->wait(), 1);
}

TEST_F(RealWindow, SigtermEndsAsExitDoes) {
  start_station(1);
  ASSERT_TRUE(file_exists(dir_.path() + "/kadrun.pty"));
  x_.run("pkill -TERM -f -- '--dir " + dir_.path() + "'");
  EXPECT_EQ(station_->wait(), 1);
  EXPECT_FALSE(file_exists(dir_.path() + "/kadrun.pty"));
}

// Full screen on a 1600x1200 screen: the frame at scale 2 (3 would need
// 1920x1440) in the middle, black all round, clicks where the frame shows
// them, and a pointer moved onto the border put back on the frame's edge.
TEST_F(RealWindow, FullScreenShowsTheFrameAtTheLargestWholeScaleCentredOnBlack) {
  start_station(2, true, {160, 120});
  EXPECT_EQ(window_.x, 0);
  EXPECT_EQ(window_.y, 0);
  EXPECT_EQ(window_.width, 1600);
  EXPECT_EQ(window_.height, 1200);
  const Screenshot shot = x_.screenshot();
  int border_not_black = 0, blocks_not_whole = 0;
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 1600; ++x) {
      const bool on_frame = x >= 160 && x < 160 + 1280 && y >= 120 && y < 120 + 960;
      if (!on_frame) border_not_black += shot.at(x, y) != kBlack;
      else blocks_not_whole += shot.at(x, y) != shot.at(x - x % 2, y - y % 2);
    }
  EXPECT_EQ(border_not_black, 0);
  EXPECT_EQ(blocks_not_whole, 0) << "every frame pixel is a 2x2 block";
  click(50, 440);  // ABOUT
  EXPECT_TRUE(shows(about_open)) << "a click reaches the button it is made on";
  struct Move {
    Point to, expected;
  } moves[] = {{{5, 5}, {160, 120}}, {{1599, 700}, {1439, 700}}, {{800, 1190}, {800, 1079}}, {{900, 500}, {900, 500}}};
  for (const Move& m : moves) {
    SCOPED_TRACE(std::to_string(m.to.x) + "," + std::to_string(m.to.y));
    x_.run("xdotool mousemove " + std::to_string(m.to.x) + " " + std::to_string(m.to.y));
    const std::string expected = "x:" + std::to_string(m.expected.x) + " y:" + std::to_string(m.expected.y) + " ";
    std::string location;
    EXPECT_TRUE(eventually([&] { return x_.run("xdotool getmouselocation", &location) == 0 && location.rfind(expected, 0) == 0; }, 10))
        << location;
  }
  key("ctrl+l");
  EXPECT_TRUE(shows(about_closed));
  key("Escape");
  EXPECT_EQ(station_->wait(), 1);
}

TEST_F(RealWindow, NoDisplayEndsWithStatus255) {
  ScratchDir dir;
  // X11 only: on a machine with a console, SDL could otherwise open one.
  Program station(":59999", {"/usr/bin/env", "SDL_VIDEODRIVER=x11", KADRUN_BINARY, "--dir", dir.path()},
                  dir.path() + "/stderr.txt");
  EXPECT_EQ(station.wait(), 255);
  EXPECT_NE(read_file(dir.path() + "/stderr.txt").find("BGI Error: Graphics not initialized (use 'initgraph')"),
            std::string::npos);
}

}  // namespace
}  // namespace testing_host
