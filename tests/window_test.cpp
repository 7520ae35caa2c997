// The real station binary in a real X window: real keys, real clicks and
// a real screenshot.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/station_fixture.h"
#include "support/x11_session.h"

namespace testing_host {
namespace {

constexpr uint32_t kLightBlue = 0x5555FF, kLightGrey = 0xAAAAAA, kBlue = 0x0000AA, kBlack = 0x000000;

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
  void start_station(int scale) {
    scale_ = scale;
    station_ = std::make_unique<Program>(
        x_.display(),
        std::vector<std::string>{KADRUN_BINARY, "--dir", dir_.path(), "--scale", std::to_string(scale)},
        dir_.path() + "/stderr.txt");
    ASSERT_TRUE(eventually([&] { return x_.run("xdotool search --name '^ZAVORIN$'", &window_.id) == 0; }, 15))
        << read_file(dir_.path() + "/stderr.txt");
    window_.id = window_.id.substr(0, window_.id.find('\n'));
    std::string geometry;
    ASSERT_EQ(x_.run("xdotool getwindowgeometry --shell " + window_.id, &geometry), 0);
    std::istringstream in(geometry);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::stoi(line.substr(eq + 1));
      if (key == "X") window_.x = value;
      if (key == "Y") window_.y = value;
      if (key == "WIDTH") window_.width = value;
      if (key == "HEIGHT") window_.height = value;
    }
    ASSERT_TRUE(shows([](const Screenshot&, auto at) { return at(1, 1) == kLightBlue && at(30, 46) == kLightGrey; }))
        << "main screen and table header";
    x_.run("xdotool windowfocus --sync " + window_.id);
  }

  // Waits for a screenshot in which `check` holds; `at(x, y)` reads a frame
  // pixel (frame coordinates) through the window's scale.
  template <class Check>
  bool shows(Check check, double seconds = 10) {
    return eventually(
        [&] {
          const Screenshot shot = x_.screenshot();
          auto at = [&](int fx, int fy) {
            const int sx = window_.x + fx * scale_ + scale_ / 2, sy = window_.y + fy * scale_ + scale_ / 2;
            return sx < shot.width && sy < shot.height ? shot.at(sx, sy) : 0xFFFFFFFFu;
          };
          return check(shot, at);
        },
        seconds);
  }

  void key(const std::string& keys) { x_.run("xdotool key --clearmodifiers " + keys); }
  void click(int fx, int fy) {
    x_.run("xdotool mousemove " + std::to_string(window_.x + fx * scale_ + scale_ / 2) + " " +
           std::to_string(window_.y + fy * scale_ + scale_ / 2) + " click 1");
  }

  X11Session x_{1600, 1200};
  ScratchDir dir_;
  std::unique_ptr<Program> station_;
  Window window_;
  int scale_ = 1;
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
  EXPECT_EQ(station_->wait(10), 1);
}

TEST_F(RealWindow, ClickOnExitEndsWithStatusOne) {
  start_station(1);
  click(600, 440);
  EXPECT_EQ(station_->wait(10), 1);
}

TEST(RealBinary, NoDisplayEndsWithStatus255) {
  ScratchDir dir;
  // X11 only: on a machine with a console, SDL could otherwise open one.
  Program station(":59999", {"/usr/bin/env", "SDL_VIDEODRIVER=x11", KADRUN_BINARY, "--dir", dir.path()},
                  dir.path() + "/stderr.txt");
  EXPECT_EQ(station.wait(15), 255);
  EXPECT_NE(read_file(dir.path() + "/stderr.txt").find("BGI Error: Graphics not initialized (use 'initgraph')"),
            std::string::npos);
}

}  // namespace
}  // namespace testing_host
